// Framebuffer surface: opens /dev/fb0, maps its memory and offers the surface
// that all drawing goes through (fb_surface.h: the part of a rectangle that
// may be written, row by row) and the pixel and rectangle fills.
// Every write is bounded by the clip rectangle, which never exceeds the mapping.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "clip.h"
#include "device.h"
#include "device_open.h"
#include "fb_inspect.h"
#include "fb_surface.h"
#include "pixel_rows.h"

namespace {

// The display: its handle and the geometry the driver last reported (the
// interface's names for them), and the memory mapped from it.
int fb_fd = -1;
int fb_w = 0;
int fb_h = 0;
int fb_line = 0;
int fb_size = 0;
uint32_t *fb_map = nullptr;
// Bytes actually mapped at fb_map (0 when nothing is mapped).
size_t g_map_len = 0;
// The last variable record the driver answered; the pan request passes it back.
fb_var_screeninfo g_var{};
// Whether the display takes the words we store; while it does not, nothing
// is drawn (the surface stays empty), so no picture comes out garbled.
bool g_our_format = false;

// What drawing may touch: the visible rectangle cut down to the mapping, so a
// driver that reports a short line_length or smem_len can never make a write
// land outside it. fb_w x fb_h for any sane geometry; 0 x 0 while nothing is
// mapped or the format is not ours.
int g_clip_w = 0;
int g_clip_h = 0;

int to_int(uint32_t v)
{
    return static_cast<int>(std::min<uint32_t>(v, INT32_MAX));
}

void update_surface()
{
    if (fb_map == nullptr || fb_line <= 0 || !g_our_format) {
        g_clip_w = g_clip_h = 0;
        return;
    }
    g_clip_w = std::max(0, std::min(fb_w, fb_line / 4));
    const size_t rows = g_map_len / static_cast<size_t>(fb_line);
    g_clip_h = std::max(0, static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(fb_h, 0)), rows)));
}

// Every pixel is a 32-bit store at y * fb_line + 4 * x: a stride that is not
// a whole number of pixels would misalign every row after the first.
bool whole_pixel_line(uint32_t line_length)
{
    return line_length % 4 == 0;
}

// Reads both screen records; only the fields of a request that answered are
// adopted, and none when the stride cannot be used (the previous geometry
// stays). Returns false when either request failed or the stride was refused.
bool read_geometry(bool report)
{
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    const bool var_ok = ioctl(fb_fd, FBIOGET_VSCREENINFO, &var) == 0;
    if (!var_ok && report)
        perror("FBIOGET_VSCREENINFO");
    const bool fix_ok = ioctl(fb_fd, FBIOGET_FSCREENINFO, &fix) == 0;
    if (!fix_ok && report)
        perror("FBIOGET_FSCREENINFO");
    if (fix_ok && !whole_pixel_line(fix.line_length)) {
        if (report)
            std::fprintf(stderr, "fb_open: line length %u is not a whole number of 32-bit pixels\n", fix.line_length);
        return false;
    }
    if (var_ok) {
        g_var = var;
        fb_w = to_int(var.xres);
        fb_h = to_int(var.yres);
    }
    if (fix_ok) {
        fb_line = to_int(fix.line_length);
        fb_size = to_int(fix.smem_len);
    }
    return var_ok && fix_ok;
}

// Every pixel is stored as one 32-bit word: red in bits 16 to 23, green in
// 8 to 15, blue in 0 to 7.
bool draws_our_pixels(const fb_var_screeninfo &var)
{
    return var.bits_per_pixel == 32 && var.red.offset == 16 && var.green.offset == 8 && var.blue.offset == 0;
}

// Our format at the display's resolution, to switch to (FB_ACTIVATE_NOW) or
// only to ask whether the driver would (FB_ACTIVATE_TEST).
fb_var_screeninfo our_format_request(const fb_var_screeninfo &current, uint32_t activate)
{
    fb_var_screeninfo want = current;
    want.bits_per_pixel = 32;
    want.red = {16, 8, 0};
    want.green = {8, 8, 0};
    want.blue = {0, 8, 0};
    want.transp = {0, 0, 0};
    want.grayscale = 0;
    want.nonstd = 0;
    want.activate = activate;
    return want;
}

// A display in another format is asked once for ours at its resolution (many
// drivers switch, e.g. after a game left 16 bits a pixel), and both records
// are read again: the answer to the request is not trusted, since some
// drivers accept it and keep their format. Returns whether the display now
// takes our pixels; if not, one line says what it has, prefixed by who.
bool settle_format(const char *who, bool report)
{
    if (draws_our_pixels(g_var))
        return true;
    fb_var_screeninfo want = our_format_request(g_var, FB_ACTIVATE_NOW);
    ioctl(fb_fd, FBIOPUT_VSCREENINFO, &want);
    // Drawing needs the whole geometry of the new mode, not just its format.
    const bool answered = read_geometry(report);
    if (draws_our_pixels(g_var))
        return answered;
    std::fprintf(stderr,
                 "%s: the display has %u bits per pixel (red at %u, green at %u, blue at %u); "
                 "these programs draw 32-bit pixels with red at 16, green at 8, blue at 0\n",
                 who, g_var.bits_per_pixel, g_var.red.offset, g_var.green.offset, g_var.blue.offset);
    return false;
}

// Shows the first page; a driver that refuses the pan keeps its current page.
void pan_to_first_page()
{
    fb_var_screeninfo var = g_var;
    var.yoffset = 0;
    ioctl(fb_fd, FBIOPAN_DISPLAY, &var);
}

void forget_geometry()
{
    fb_w = fb_h = fb_line = fb_size = 0;
    g_var = {};
    g_our_format = false;
}

// The two records as one mode, for a report.
FbMode mode_of(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix)
{
    FbMode m;
    m.xres = to_int(var.xres);
    m.yres = to_int(var.yres);
    m.yres_virtual = to_int(var.yres_virtual);
    m.line_length = to_int(fix.line_length);
    m.bits_per_pixel = to_int(var.bits_per_pixel);
    m.red = to_int(var.red.offset);
    m.green = to_int(var.green.offset);
    m.blue = to_int(var.blue.offset);
    return m;
}

// Both records of the display on fd; false, with report->failed naming the
// request, when one is refused.
bool read_records(int fd, fb_var_screeninfo &var, fb_fix_screeninfo &fix, FbReport *report)
{
    if (ioctl(fd, FBIOGET_VSCREENINFO, &var) != 0) {
        report->failed = "FBIOGET_VSCREENINFO";
        return false;
    }
    if (ioctl(fd, FBIOGET_FSCREENINFO, &fix) != 0) {
        report->failed = "FBIOGET_FSCREENINFO";
        return false;
    }
    return true;
}

uint32_t *pixel_at(long long x, long long y)
{
    auto *base = reinterpret_cast<unsigned char *>(fb_map);
    return reinterpret_cast<uint32_t *>(base + static_cast<size_t>(y) * static_cast<size_t>(fb_line) +
                                        4 * static_cast<size_t>(x));
}

// The surface's own fills clip as FbSurface::area does, written out: they
// are the smallest drawing calls, and many of them make up one shape.
// Wide arguments so that sums of caller coordinates cannot overflow.
void put(long long x, long long y, uint32_t color)
{
    if (x >= 0 && x < g_clip_w && y >= 0 && y < g_clip_h)
        *pixel_at(x, y) = color;
}

void fill(long long x, long long y, long long w, long long h, uint32_t color)
{
    if (x < 0) {
        w += x;
        x = 0;
    }
    if (y < 0) {
        h += y;
        y = 0;
    }
    if (x + w > g_clip_w)
        w = g_clip_w - x;
    if (y + h > g_clip_h)
        h = g_clip_h - y;
    if (w <= 0 || h <= 0)
        return;
    auto *first = reinterpret_cast<unsigned char *>(pixel_at(x, y));
    const size_t line = static_cast<size_t>(fb_line);
    // Rows that are whole lines lie back to back and are filled as one run.
    const bool one_run = 4 * static_cast<size_t>(w) == line;
    const size_t runs = one_run ? 1 : static_cast<size_t>(h);
    const size_t run_words = one_run ? static_cast<size_t>(w) * static_cast<size_t>(h) : static_cast<size_t>(w);
    const auto bytes = std::bit_cast<std::array<unsigned char, 4>>(color);
    if (std::all_of(bytes.begin(), bytes.end(), [&](unsigned char b) { return b == bytes[0]; })) {
        for (size_t r = 0; r < runs; ++r)
            std::memset(first + r * line, bytes[0], 4 * run_words);
        return;
    }
    const auto fill_run = pixel_rows().fill;
    for (size_t r = 0; r < runs; ++r)
        fill_run(reinterpret_cast<uint32_t *>(first + r * line), run_words, color);
}

}  // namespace

int fb_open()
{
    fb_fd = device_open("/dev/fb0", O_RDWR, "open /dev/fb0");
    if (fb_fd == -1)
        return -1;
    if (!read_geometry(true) || !settle_format("fb_open", true)) {
        close(fb_fd);
        fb_fd = -1;
        forget_geometry();
        return -1;
    }
    pan_to_first_page();
    void *map = mmap(nullptr, static_cast<size_t>(fb_size), PROT_READ | PROT_WRITE, MAP_SHARED, fb_fd, 0);
    if (map == MAP_FAILED) {
        perror("mmap");
        close(fb_fd);
        fb_fd = -1;
        forget_geometry();
        return -1;
    }
    fb_map = static_cast<uint32_t *>(map);
    g_map_len = static_cast<size_t>(fb_size);
    g_our_format = true;
    update_surface();
    fb_clear();
    return 0;
}

int fb_close()
{
    if (fb_map != nullptr) {
        fb_clear();
        munmap(fb_map, g_map_len);
        fb_map = nullptr;
        g_map_len = 0;
        update_surface();
    }
    if (fb_fd == -1)
        return fb_fd;
    const int result = close(fb_fd);
    fb_fd = -1;
    return result;
}

void fb_reset()
{
    if (fb_fd == -1)
        return;
    // A refused format leaves the screen black and undrawn until a later
    // reset finds ours again (the next game may switch it back).
    read_geometry(false);
    g_our_format = settle_format("fb_reset", false);
    console_graphics();
    pan_to_first_page();
    update_surface();
    fb_clear();
}

void fb_put(int x, int y, uint32_t color)
{
    put(x, y, color);
}

void fb_fill(int x, int y, int w, int h, uint32_t color)
{
    fill(x, y, w, h, color);
}

void fb_fill_rounded(int x, int y, int w, int h, int radius, uint32_t color)
{
    fb_fill_rounded_wide(x, y, w, h, radius, color);
}

void fb_put_wide(long long x, long long y, uint32_t color)
{
    put(x, y, color);
}

void fb_fill_wide(long long x, long long y, long long w, long long h, uint32_t color)
{
    fill(x, y, w, h, color);
}

void fb_fill_rounded_wide(long long x, long long y, long long w, long long h, long long radius, uint32_t color)
{
    if (radius <= 0) {
        fill(x, y, w, h, color);
        return;
    }
    const long long r = std::min({radius, w / 2, h / 2});
    if (r <= 0) {
        fill(x, y, w, h, color);
        return;
    }
    // Three bands (the middle one of full height, one of width r each side)
    // and four corners whose pixel (i, j) is painted when i^2 + j^2 <= r^2,
    // distances measured from the corner-square pixel that touches both
    // bands (so radii 1 to 3 come out square). On corner row i that is the
    // run of j from 0 up to the root, at most r, each side; with the middle
    // band between them a row is one run. The rows between the corners are
    // one fill, and only the corner rows on screen are visited.
    fill(x, y + r, w, h - 2 * r, color);
    const auto corner_rows = [&](StepRange rows, long long row0, long long step) {
        for (long long i = rows.lo; i <= rows.hi; ++i) {
            const auto root = static_cast<long long>(isqrt_u64(static_cast<uint64_t>(r * r - i * i)));
            const long long run = std::min(r, root + 1);
            fill(x + r - run, row0 + step * i, w - 2 * r + 2 * run, 1, color);
        }
    };
    const long long bottom = y + h - r;
    corner_rows(steps_within(y + r - 1, -1, g_clip_h, r - 1), y + r - 1, -1);
    corner_rows(steps_within(bottom, 1, g_clip_h, r - 1), bottom, 1);
}

void fb_clear()
{
    // The driver's current memory length, but never past what was mapped.
    if (fb_map != nullptr)
        std::memset(fb_map, 0, std::min(static_cast<size_t>(std::max(fb_size, 0)), g_map_len));
}

int fb_get_w()
{
    return fb_w;
}

int fb_get_h()
{
    return fb_h;
}

FbSurface fb_surface()
{
    return {reinterpret_cast<unsigned char *>(fb_map), static_cast<size_t>(fb_line), g_clip_w, g_clip_h};
}

FbState fb_state()
{
    return {fb_fd, fb_w, fb_h, fb_line, fb_size, fb_map, g_map_len, g_clip_w, g_clip_h};
}

void fb_use_memory(uint32_t *map, size_t len, int w, int h, int line)
{
    fb_map = map;
    g_map_len = map != nullptr ? len : 0;
    fb_size = static_cast<int>(std::min<size_t>(g_map_len, INT32_MAX));
    fb_w = map != nullptr ? w : 0;
    fb_h = map != nullptr ? h : 0;
    fb_line = map != nullptr ? line : 0;
    g_our_format = map != nullptr;
    update_surface();
}

int fb_describe(FbReport *report, int switch_format)
{
    *report = {};
    const int fd = open("/dev/fb0", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report->failed = "open";
        return -1;
    }
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    int result = -1;
    if (read_records(fd, var, fix, report)) {
        report->found = report->now = mode_of(var, fix);
        report->ours = draws_our_pixels(var) ? 1 : 0;
        bool usable = report->ours && whole_pixel_line(fix.line_length);
        if (!report->ours && !switch_format) {
            // A test request changes nothing: the driver only says what it
            // would set. The line length of that mode is checked by fb_open
            // once it has switched.
            fb_var_screeninfo want = our_format_request(var, FB_ACTIVATE_TEST);
            report->takes_ours = ioctl(fd, FBIOPUT_VSCREENINFO, &want) == 0 && draws_our_pixels(want) ? 1 : 0;
            usable = report->takes_ours == 1;
        } else if (!report->ours) {
            // As fb_open does it, the answer not trusted: the mode is read back.
            fb_var_screeninfo want = our_format_request(var, FB_ACTIVATE_NOW);
            ioctl(fd, FBIOPUT_VSCREENINFO, &want);
            if (read_records(fd, var, fix, report)) {
                report->now = mode_of(var, fix);
                report->takes_ours = draws_our_pixels(var) ? 1 : 0;
                usable = report->takes_ours == 1 && whole_pixel_line(fix.line_length);
            }
        }
        if (report->failed == nullptr)
            result = usable ? 0 : 1;
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}
