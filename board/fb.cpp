// Framebuffer surface: opens the display (/dev/fb0 through the framebuffer
// back end of fb_backend.h, or a DRM card through drm_backend.cpp), maps its
// memory and offers the surface that all drawing goes
// through (fb_surface.h: the part of a rectangle that may be written, row by
// row) and the pixel and rectangle fills. On a 32-bit XRGB display that is
// not turned the surface is the mapping itself; on any other layout it is a
// 32-bit XRGB surface in memory whose changed part is put on the display at
// the end of each public drawing call. Every write is bounded by the clip
// rectangle, which never exceeds the surface.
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
#include <string>
#include <vector>

#include "clip.h"
#include "device.h"
#include "drm_display.h"
#include "fb_backend.h"
#include "fb_peek.h"
#include "fb_layout.h"
#include "fb_surface.h"
#include "pixel_rows.h"
#include "settings.h"

namespace {

// The surface the programs draw: its geometry (the interface's names; the
// driver's own while the surface is the display's memory), and the memory.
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
// The layout of the last fixed and variable records read.
FbLayout g_layout;
// Whether the display can show the surface; while it cannot, nothing is
// drawn (the surface stays empty), so no picture comes out garbled.
bool g_our_format = false;

// The display's memory as the back end mapped it, how far the surface is
// turned on it, and the surface in memory while the two differ.
DisplayMemory g_shown;
int g_rotation = 0;
std::vector<uint32_t> g_converted;
FbDamage g_changes;
// Whether g_fb_changed is set, kept here as well: the fills test this file's
// own flag, which costs them one load beside the clip they already read,
// where the shared pointer costs a lookup through the global offset table.
bool g_noting = false;

// The surface records its changes (it is not the display) or does not.
void note_changes(bool on)
{
    g_fb_changed = on ? &g_changes : nullptr;
    g_noting = on;
}
const DisplayBackend *g_backend = &kFramebufferBackend;
// Whether fb_open has a display open, and whether it is lent to another
// program (fb_lend) until the next fb_reset.
bool g_open = false;
bool g_lent = false;

// The framebuffer the board has when no setting names one.
constexpr const char *kFbPath = "/dev/fb0";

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

FbLayout layout_of(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix)
{
    const auto ch = [](const fb_bitfield &f) { return FbChannel{to_int(f.offset), to_int(f.length)}; };
    const bool palette = fix.visual != FB_VISUAL_TRUECOLOR && fix.visual != FB_VISUAL_DIRECTCOLOR;
    return fb_layout_of(to_int(var.bits_per_pixel), to_int(fix.line_length), to_int(var.xres), ch(var.red),
                        ch(var.green), ch(var.blue), palette);
}

// Every pixel is stored at y * line + bytes * x: a stride that is not a
// whole number of pixels would misalign every row after the first.
bool whole_pixel_line(uint32_t line_length, const FbLayout &layout)
{
    return line_length % static_cast<uint32_t>(std::max(layout.bytes, 1)) == 0;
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
    const FbLayout layout = layout_of(var_ok ? var : g_var, fix);
    if (fix_ok && !whole_pixel_line(fix.line_length, layout)) {
        if (report)
            std::fprintf(stderr, "fb_open: line length %u is not a whole number of %d-bit pixels\n", fix.line_length,
                         8 * layout.bytes);
        return false;
    }
    if (var_ok) {
        g_var = var;
        g_shown.xres = to_int(var.xres);
        g_shown.yres = to_int(var.yres);
    }
    if (fix_ok) {
        g_shown.line = to_int(fix.line_length);
        g_shown.size = to_int(fix.smem_len);
        g_layout = layout;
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
// drivers accept it and keep their format. A driver that keeps a layout the
// surface can be converted to is drawn through the conversion. Returns
// whether the display can show the surface; if not, one line says what it
// has, prefixed by who.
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
    const char *why = fb_layout_unshowable(g_layout);
    if (why == nullptr)
        return answered;
    std::fprintf(stderr,
                 "%s: the display has %u bits per pixel (red at %u, green at %u, blue at %u), %s; "
                 "these programs draw 32-bit pixels with red at 16, green at 8, blue at 0, or convert them "
                 "to 15 to 32 bits of true colour\n",
                 who, g_var.bits_per_pixel, g_var.red.offset, g_var.green.offset, g_var.blue.offset, why);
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
    g_shown = {};
    g_var = {};
    g_layout = {};
}

// ---- The framebuffer back end ------------------------------------------------

int framebuffer_open(const char *, const char *path, DisplayMemory *shown)
{
    fb_fd = open(path, O_RDWR);
    if (fb_fd == -1) {
        if (errno == ENOENT)
            return kDisplayAbsent;
        std::perror(("open " + std::string(path)).c_str());
        return -1;
    }
    if (!read_geometry(true) || !settle_format("fb_open", true)) {
        close(fb_fd);
        fb_fd = -1;
        forget_geometry();
        return -1;
    }
    pan_to_first_page();
    void *map = mmap(nullptr, static_cast<size_t>(g_shown.size), PROT_READ | PROT_WRITE, MAP_SHARED, fb_fd, 0);
    if (map == MAP_FAILED) {
        perror("mmap");
        close(fb_fd);
        fb_fd = -1;
        forget_geometry();
        return -1;
    }
    g_shown.map = static_cast<unsigned char *>(map);
    g_shown.map_len = static_cast<size_t>(g_shown.size);
    g_shown.layout = g_layout;
    *shown = g_shown;
    return 0;
}

bool framebuffer_retake(const char *who, DisplayMemory *shown)
{
    // A refused format leaves the screen black and undrawn until a later
    // reset finds one it can show (the next game may switch it back).
    read_geometry(false);
    const bool showable = settle_format(who, false);
    console_graphics();
    pan_to_first_page();
    g_shown.layout = g_layout;
    *shown = g_shown;
    return showable;
}

// The framebuffer shows its memory as it is written.
void framebuffer_release()
{ }

void framebuffer_show(FbRect)
{ }

int framebuffer_close()
{
    if (g_shown.map != nullptr) {
        munmap(g_shown.map, g_shown.map_len);
        g_shown.map = nullptr;
        g_shown.map_len = 0;
    }
    if (fb_fd == -1)
        return fb_fd;
    const int result = close(fb_fd);
    fb_fd = -1;
    return result;
}

// ---- The surface on the display ------------------------------------------------

// Makes the surface the display's memory, or a surface in memory that is
// put on it, for the display as the back end now has it. Nothing is drawn
// while the display cannot show it.
void adopt(const DisplayMemory &shown, bool showable)
{
    g_shown = shown;
    g_changes = {};
    note_changes(false);
    g_our_format = showable && shown.map != nullptr;
    const bool direct = fb_layout_is_ours(shown.layout) && g_rotation == 0;
    if (direct || !g_our_format) {
        std::vector<uint32_t>().swap(g_converted);
        // Memory the device does not scan is put on it as it is written.
        note_changes(g_our_format && !shown.scanned);
        fb_map = reinterpret_cast<uint32_t *>(shown.map);
        g_map_len = shown.map_len;
        fb_w = shown.xres;
        fb_h = shown.yres;
        fb_line = shown.line;
        fb_size = shown.size;
        update_surface();
        return;
    }
    // The display's visible pixels that its mapping holds, turned.
    const auto bytes = static_cast<size_t>(shown.layout.bytes);
    const int cols = std::max(0, std::min<int>(shown.xres, static_cast<int>(static_cast<size_t>(shown.line) / bytes)));
    const int rows = std::max(
        0, static_cast<int>(std::min<size_t>(static_cast<size_t>(std::max(shown.yres, 0)),
                                             shown.line > 0 ? shown.map_len / static_cast<size_t>(shown.line) : 0)));
    const bool sideways = g_rotation == 90 || g_rotation == 270;
    fb_w = sideways ? rows : cols;
    fb_h = sideways ? cols : rows;
    fb_line = 4 * fb_w;
    g_converted.assign(static_cast<size_t>(fb_w) * static_cast<size_t>(fb_h), 0);
    fb_map = g_converted.data();
    g_map_len = g_converted.size() * 4;
    fb_size = static_cast<int>(std::min<size_t>(g_map_len, INT32_MAX));
    note_changes(true);
    update_surface();
}

// The rectangle of the surface as the display's pixels.
FbRect turned(FbRect r)
{
    switch (g_rotation) {
    case 90:
        return {fb_h - (r.y + r.h), r.x, r.h, r.w};
    case 180:
        return {fb_w - (r.x + r.w), fb_h - (r.y + r.h), r.w, r.h};
    case 270:
        return {r.y, fb_w - (r.x + r.w), r.h, r.w};
    default:
        return r;
    }
}

uint32_t *pixel_at(long long x, long long y)
{
    auto *base = reinterpret_cast<unsigned char *>(fb_map);
    return reinterpret_cast<uint32_t *>(base + static_cast<size_t>(y) * static_cast<size_t>(fb_line) +
                                        4 * static_cast<size_t>(x));
}

// Kept out of line and off the fills' straight path, so that drawing straight
// into the display pays only the test of g_noting.
[[gnu::noinline, gnu::cold]] void note_change(long long x, long long y, long long w, long long h)
{
    g_fb_changed->add(x, y, w, h);
}

// The part of the rectangle on the surface, noted as changed. A shape of
// many fills (a rounded one) is noted once, as its box, and its fills then
// note nothing: each test would cost the direct path again.
[[gnu::noinline, gnu::cold]] void note_box(long long x, long long y, long long w, long long h)
{
    const long long x0 = std::max(x, 0LL), y0 = std::max(y, 0LL);
    const long long x1 = std::min(x + w, static_cast<long long>(g_clip_w));
    const long long y1 = std::min(y + h, static_cast<long long>(g_clip_h));
    if (x1 > x0 && y1 > y0)
        note_change(x0, y0, x1 - x0, y1 - y0);
}

// The surface's own fills clip as FbSurface::area does, written out: they
// are the smallest drawing calls, and many of them make up one shape.
// Wide arguments so that sums of caller coordinates cannot overflow.
void put(long long x, long long y, uint32_t color)
{
    if (x >= 0 && x < g_clip_w && y >= 0 && y < g_clip_h) {
        *pixel_at(x, y) = color;
        if (g_noting) [[unlikely]]
            note_change(x, y, 1, 1);
    }
}

// Notes nothing: its callers note what it covers.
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

void fill_noted(long long x, long long y, long long w, long long h, uint32_t color)
{
    if (g_noting) [[unlikely]]
        note_box(x, y, w, h);
    fill(x, y, w, h, color);
}

// A rounded rectangle's fills (the body of fb_fill_rounded_wide).
void rounded_fill(long long x, long long y, long long w, long long h, long long radius, uint32_t color);

// Clears the surface and, when it is not the display's memory, the display's
// too (black is 0 in every layout), so nothing is left to put; a device that
// does not scan its memory is given all of it.
void clear_all()
{
    // The driver's current memory length, but never past what was mapped.
    if (fb_map != nullptr)
        std::memset(fb_map, 0, std::min(static_cast<size_t>(std::max(fb_size, 0)), g_map_len));
    if (g_fb_changed != nullptr) {
        g_changes = {};
        if (g_shown.map != nullptr)
            std::memset(g_shown.map, 0, std::min(static_cast<size_t>(std::max(g_shown.size, 0)), g_shown.map_len));
    }
    if (!g_shown.scanned && g_shown.map != nullptr && !g_lent)
        g_backend->show({0, 0, g_shown.xres, g_shown.yres});
}

// The display TOUCHDESK_DISPLAY names (a path under /dev/dri/ is a DRM card,
// any other a framebuffer), else /dev/fb0, and the DRM card only where there
// is no framebuffer device at all. Returns 0 or -1, having said why.
int open_display(DisplayMemory *shown)
{
    if (const std::string path = board_display(); !path.empty()) {
        g_backend = board_display_is_card(path) ? &kDrmBackend : &kFramebufferBackend;
        const int result = g_backend->open("fb_open", path.c_str(), shown);
        if (result == kDisplayAbsent)
            std::fprintf(stderr, "open %s: %s\n", path.c_str(), std::strerror(ENOENT));
        return result == 0 ? 0 : -1;
    }
    g_backend = &kFramebufferBackend;
    int result = g_backend->open("fb_open", kFbPath, shown);
    if (result == kDisplayAbsent) {
        g_backend = &kDrmBackend;
        result = g_backend->open("fb_open", kDrmCardPath, shown);
    }
    if (result == kDisplayAbsent) {
        g_backend = &kFramebufferBackend;
        std::fprintf(stderr, "open %s or %s: %s\n", kFbPath, kDrmCardPath, std::strerror(ENOENT));
    }
    return result == 0 ? 0 : -1;
}

}  // namespace

const DisplayBackend kFramebufferBackend{"framebuffer",       framebuffer_open, framebuffer_retake,
                                         framebuffer_release, framebuffer_show, framebuffer_close};

void fb_put_changes()
{
    if (g_fb_changed == nullptr || g_shown.map == nullptr)
        return;
    const FbRect r = g_changes.take();
    if (r.empty())
        return;
    // The surface is the display's memory on a device that does not scan it.
    if (reinterpret_cast<unsigned char *>(fb_map) != g_shown.map)
        fb_layout_put({fb_map, static_cast<size_t>(fb_w), fb_w, fb_h},
                      {g_shown.map, static_cast<size_t>(g_shown.line), g_shown.layout}, g_rotation, r);
    if (!g_lent)
        g_backend->show(turned(r));
}

int fb_open()
{
    DisplayMemory shown;
    if (open_display(&shown) != 0)
        return -1;
    g_open = true;
    g_rotation = board_rotation();
    adopt(shown, true);
    fb_clear();
    return 0;
}

int fb_close()
{
    if (fb_map != nullptr) {
        fb_clear();
        std::vector<uint32_t>().swap(g_converted);
        note_changes(false);
        fb_map = nullptr;
        g_map_len = 0;
        update_surface();
    }
    g_open = g_lent = false;
    return g_backend->close();
}

void fb_lend()
{
    if (!g_open || g_lent)
        return;
    // Nothing is drawn (the clip is empty) and nothing put until the reset.
    g_lent = true;
    g_our_format = false;
    update_surface();
    g_backend->release();
}

void fb_reset()
{
    if (!g_open)
        return;
    DisplayMemory shown;
    const bool showable = g_backend->retake("fb_reset", &shown);
    g_lent = false;
    adopt(shown, showable);
    fb_clear();
}

void fb_put(int x, int y, uint32_t color)
{
    const FbDrawCall call;
    put(x, y, color);
}

void fb_fill(int x, int y, int w, int h, uint32_t color)
{
    const FbDrawCall call;
    fill_noted(x, y, w, h, color);
}

void fb_fill_rounded(int x, int y, int w, int h, int radius, uint32_t color)
{
    const FbDrawCall call;
    fb_fill_rounded_wide(x, y, w, h, radius, color);
}

void fb_put_wide(long long x, long long y, uint32_t color)
{
    put(x, y, color);
}

void fb_fill_wide(long long x, long long y, long long w, long long h, uint32_t color)
{
    fill_noted(x, y, w, h, color);
}

// Below this radius a corner's squares fit 32 bits and its roots are carried.
constexpr long long kCarriedRadius = 1 << 16;

void fb_fill_rounded_wide(long long x, long long y, long long w, long long h, long long radius, uint32_t color)
{
    if (g_noting) [[unlikely]]
        note_box(x, y, w, h);
    rounded_fill(x, y, w, h, radius, color);
}

namespace {

void rounded_fill(long long x, long long y, long long w, long long h, long long radius, uint32_t color)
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
    const long long bottom = y + h - r;
    const StepRange top_rows = steps_within(y + r - 1, -1, g_clip_h, r - 1);
    const StepRange bottom_rows = steps_within(bottom, 1, g_clip_h, r - 1);
    if (r >= kCarriedRadius) {
        const auto corner_rows = [&](StepRange rows, long long row0, long long step) {
            for (long long i = rows.lo; i <= rows.hi; ++i) {
                const auto root = static_cast<long long>(isqrt_u64(static_cast<uint64_t>(r * r - i * i)));
                const long long run = std::min(r, root + 1);
                fill(x + r - run, row0 + step * i, w - 2 * r + 2 * run, 1, color);
            }
        };
        corner_rows(top_rows, y + r - 1, -1);
        corner_rows(bottom_rows, bottom, 1);
        return;
    }
    // A corner row is the run from the left band's edge less the run to the
    // right band's edge plus it. The edges are held to a little beyond the
    // clip, where every run (at most r) still ends off the surface, so a row
    // is worked out in int; the roots are carried from row to row.
    const int rad = static_cast<int>(r);
    const int left = static_cast<int>(std::clamp(x + r, -1LL, static_cast<long long>(g_clip_w) + rad + 1));
    const int right = static_cast<int>(std::clamp(x + w - r, -1LL - rad, static_cast<long long>(g_clip_w) + 1));
    const auto bytes = std::bit_cast<std::array<unsigned char, 4>>(color);
    const bool one_byte = std::all_of(bytes.begin(), bytes.end(), [&](unsigned char b) { return b == bytes[0]; });
    const auto fill_run = pixel_rows().fill;
    const auto corner_rows = [&](StepRange rows, long long row0, long long step) {
        if (rows.lo > rows.hi)
            return;
        CornerRoots roots(static_cast<uint32_t>(rad), static_cast<uint32_t>(rows.lo));
        for (long long i = rows.lo; i <= rows.hi; ++i, roots.next()) {
            const int run = std::min(rad, static_cast<int>(roots.root()) + 1);
            const int lo = std::max(left - run, 0), hi = std::min(right + run, g_clip_w);
            if (lo >= hi)
                continue;
            const long long row = row0 + step * i;
            if (g_fb_changed != nullptr)
                g_fb_changed->add(lo, row, hi - lo, 1);
            uint32_t *first = pixel_at(lo, row);
            if (one_byte)
                std::memset(first, bytes[0], 4 * static_cast<size_t>(hi - lo));
            else
                fill_run(first, static_cast<size_t>(hi - lo), color);
        }
    };
    corner_rows(top_rows, y + r - 1, -1);
    corner_rows(bottom_rows, bottom, 1);
}

}  // namespace

void fb_clear()
{
    clear_all();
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
    return {reinterpret_cast<unsigned char *>(fb_map), static_cast<size_t>(fb_line), g_clip_w, g_clip_h, g_fb_changed};
}

FbState fb_state()
{
    return {fb_fd, fb_w, fb_h, fb_line, fb_size, fb_map, g_map_len, g_clip_w, g_clip_h};
}

void fb_use_memory(uint32_t *map, size_t len, int w, int h, int line)
{
    fb_use_display_memory(reinterpret_cast<unsigned char *>(map), len, w, h, line, kXrgb8888, 0);
}

void fb_use_display_memory(unsigned char *map, size_t len, int w, int h, int line, const FbLayout &layout, int rotation)
{
    g_rotation = map != nullptr ? rotation : 0;
    if (map != nullptr)
        g_shown = {map, len, w, h, line, static_cast<int>(std::min<size_t>(len, INT32_MAX)), layout};
    else
        g_shown = {};
    adopt(g_shown, map != nullptr);
}

namespace {

// The two records as one mode, for a report.
FbMode mode_of(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix)
{
    const FbLayout layout = layout_of(var, fix);
    FbMode m;
    m.xres = to_int(var.xres);
    m.yres = to_int(var.yres);
    m.yres_virtual = to_int(var.yres_virtual);
    m.line_length = to_int(fix.line_length);
    m.bits_per_pixel = to_int(var.bits_per_pixel);
    m.red = to_int(var.red.offset);
    m.green = to_int(var.green.offset);
    m.blue = to_int(var.blue.offset);
    m.red_length = layout.red.length;
    m.green_length = layout.green.length;
    m.blue_length = layout.blue.length;
    m.bytes_per_pixel = layout.bytes;
    m.palette = layout.palette ? 1 : 0;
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

// How fb_open would draw on a display that keeps the mode: straight into
// it, converted (or turned), or not at all (with why).
void decide_path(const fb_var_screeninfo &var, const fb_fix_screeninfo &fix, FbReport *report)
{
    const FbLayout layout = layout_of(var, fix);
    report->why = fb_layout_unshowable(layout);
    if (report->why == nullptr && !whole_pixel_line(fix.line_length, layout))
        report->why = "a line length that is not a whole number of pixels";
    report->path = report->why != nullptr                           ? FbReport::refused
                   : draws_our_pixels(var) && board_rotation() == 0 ? FbReport::direct
                                                                    : FbReport::converted;
}

}  // namespace

int fb_describe(FbReport *report, int switch_format)
{
    *report = {};
    const std::string named = board_display();
    const std::string path = named.empty() || board_display_is_card(named) ? std::string(kFbPath) : named;
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        report->failed = "open";
        return -1;
    }
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
    int result = -1;
    if (read_records(fd, var, fix, report)) {
        std::memcpy(report->id, fix.id, sizeof fix.id);
        report->found = report->now = mode_of(var, fix);
        report->ours = draws_our_pixels(var) ? 1 : 0;
        decide_path(var, fix, report);
        if (!report->ours && !switch_format) {
            // A test request changes nothing: the driver only says what it
            // would set. The line length of that mode is checked by fb_open
            // once it has switched.
            fb_var_screeninfo want = our_format_request(var, FB_ACTIVATE_TEST);
            report->takes_ours = ioctl(fd, FBIOPUT_VSCREENINFO, &want) == 0 && draws_our_pixels(want) ? 1 : 0;
            if (report->takes_ours == 1)
                decide_path(want, fix, report), report->why = nullptr;
        } else if (!report->ours) {
            // As fb_open does it, the answer not trusted: the mode is read back.
            fb_var_screeninfo want = our_format_request(var, FB_ACTIVATE_NOW);
            ioctl(fd, FBIOPUT_VSCREENINFO, &want);
            if (read_records(fd, var, fix, report)) {
                report->now = mode_of(var, fix);
                report->takes_ours = draws_our_pixels(var) ? 1 : 0;
                decide_path(var, fix, report);
            }
        }
        if (report->failed == nullptr)
            result = report->path == FbReport::refused ? 1 : 0;
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return result;
}
