// BMP pictures: decoding 24- and 32-bit uncompressed files into Images, and
// copying Images onto the framebuffer surface row span by row span, clipped to
// what is both visible and mapped.
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "device.h"
#include "fb_surface.h"
#include "pixel_rows.h"

namespace {

// Header fields the decoder reads, as byte offsets from the start of the file.
constexpr size_t kOffPixels = 10;
constexpr size_t kOffInfoSize = 14;
constexpr size_t kOffWidth = 18;
constexpr size_t kOffHeight = 22;
constexpr size_t kOffBits = 28;
constexpr size_t kOffCompression = 30;
constexpr size_t kOffMasks = 54;
// The file header plus the 40-byte info header that every usable file has.
constexpr size_t kHeaderLen = 54;
// Info headers from 56 bytes on carry an alpha mask after the three colour masks.
constexpr uint32_t kInfoWithAlphaMask = 56;
// The bytes the header checks read: both headers and the four colour masks.
constexpr size_t kHeadLen = kOffMasks + 16;

constexpr uint32_t kBiRgb = 0;
constexpr uint32_t kBiBitfields = 3;

struct FreeDeleter {
    void operator()(void *p) const { std::free(p); }
};

// A screen-sized picture is a 1.1 to 1.5 MB file buffer and a 1.5 MB Image.
// glibc hands blocks above its mapping threshold to the kernel on every
// request and back on every free, and on 32-bit systems that threshold never
// rises above 512 KiB: every load then paid a page fault for each 4 KiB of
// both buffers, about four fifths of what a load costs the board's CPU, and
// every opening of the album paid it again. Set when the program starts:
// pictures up to a 1-megapixel Image come from the heap, and freed memory up
// to the album's ten screens stays with the program for the next opening.
// (Other C libraries keep their own policy.)
constexpr int kHeapMappedFrom = 4 << 20;
constexpr int kHeapKeptFree = 16 << 20;

[[maybe_unused]] const bool g_heap_set = [] {
#if defined(__GLIBC__)
    return mallopt(M_MMAP_THRESHOLD, kHeapMappedFrom) == 1 && mallopt(M_TRIM_THRESHOLD, kHeapKeptFree) == 1;
#else
    return false;
#endif
}();

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int16_t le16s(const unsigned char *p)
{
    return int16_t(uint16_t(p[0] | p[1] << 8));
}

// 32-bit files with bit fields are accepted only in the one layout that is
// the plain blue, green, red, alpha byte order.
bool standard_masks(const unsigned char *data, size_t size, size_t pixel_off, const char **why)
{
    const bool has_alpha = le32(data + kOffInfoSize) >= kInfoWithAlphaMask;
    const size_t masks_end = kOffMasks + (has_alpha ? 16 : 12);
    if (masks_end > size || masks_end > pixel_off) {
        *why = "bit field masks missing";
        return false;
    }
    const uint32_t r = le32(data + kOffMasks), g = le32(data + kOffMasks + 4), b = le32(data + kOffMasks + 8);
    const uint32_t a = has_alpha ? le32(data + kOffMasks + 12) : 0;
    if (r != 0x00FF0000u || g != 0x0000FF00u || b != 0x000000FFu || (a != 0xFF000000u && a != 0)) {
        *why = "unsupported bit field masks";
        return false;
    }
    return true;
}

// What the header of a file that can be decoded says of its pixel array.
struct BmpLayout {
    int w = 0;
    size_t rows = 0;
    int bits = 0;
    bool top_down = false;
    size_t pixel_off = 0;
    uint64_t stride = 0;
    size_t bytes = 0;  // of the Image
};

// Checks the header and that the pixel array lies inside a file of size
// bytes; false with the reason otherwise. data holds at least the file's first
// kHeadLen bytes, or all of a shorter file.
bool parse_layout(const unsigned char *data, size_t size, BmpLayout *layout, const char **why)
{
    if (!data || size < kHeaderLen) {
        *why = "file shorter than its header";
        return false;
    }
    const uint32_t pixel_off = le32(data + kOffPixels);
    const int32_t w = int32_t(le32(data + kOffWidth));
    const int32_t h = int32_t(le32(data + kOffHeight));
    const int bits = le16s(data + kOffBits);
    const uint32_t compression = le32(data + kOffCompression);

    if (bits != 24 && bits != 32) {
        *why = "depth is not 24 or 32 bits";
        return false;
    }
    if (!(compression == kBiRgb || (compression == kBiBitfields && bits == 32))) {
        *why = "compressed pixel data";
        return false;
    }
    if (w < 0) {
        *why = "negative width";
        return false;
    }
    if (h == INT32_MIN) {
        *why = "height out of range";
        return false;
    }
    if (pixel_off < kHeaderLen || pixel_off > size) {
        *why = "pixel array offset outside the file";
        return false;
    }
    if (compression == kBiBitfields && !standard_masks(data, size, pixel_off, why))
        return false;

    const bool top_down = h < 0;
    const size_t rows = size_t(top_down ? -int64_t(h) : int64_t(h));
    // Width fits 31 bits, so the stride fits 64 bits; its product with the
    // row count is checked.
    const uint64_t stride = (uint64_t(w) * uint64_t(bits) + 31) / 32 * 4;
    uint64_t array_len = 0;
    if (__builtin_mul_overflow(stride, uint64_t(rows), &array_len) || array_len > size - pixel_off) {
        *why = "pixel array runs past the end of the file";
        return false;
    }
    // The array lies inside the file, so every product below fits size_t; the
    // allocation is still checked since 4 bytes per pixel can exceed the file.
    size_t words = 0, bytes = 0;
    if (__builtin_mul_overflow(size_t(w), rows, &words) || __builtin_mul_overflow(words, size_t(4), &bytes)) {
        *why = "picture too large";
        return false;
    }
    *layout = {w, rows, bits, top_down, pixel_off, stride, bytes};
    return true;
}

// The Image of a file whose layout parse_layout gave, or null when out of
// memory.
uint32_t *convert(const PixelRows &routines, const unsigned char *data, const BmpLayout &l, const char **why)
{
    // At least one byte, so an Image with no pixels still is a valid result.
    auto *out = static_cast<uint32_t *>(std::malloc(std::max<size_t>(l.bytes, 1)));
    if (!out) {
        *why = "out of memory";
        return nullptr;
    }

    // Rows of a zero-width picture hold nothing; a file may still claim two
    // billion of them, so they are not walked.
    // A 24-bit picture goes to its converter whole, from its first row shown
    // (the last one stored when the file is bottom up).
    const size_t w = size_t(l.w);
    if (w > 0 && l.rows > 0 && l.bits == 24) {
        const size_t first = l.top_down ? 0 : l.rows - 1;
        const auto step = static_cast<ptrdiff_t>(l.stride);
        routines.picture24(data + l.pixel_off + size_t(l.stride) * first, l.top_down ? step : -step, out, w, l.rows);
    }
    // The row routine is called through a pointer, so the layout's fields are
    // taken into locals that the calls cannot be thought to change.
    const size_t rows = l.rows, stride = size_t(l.stride);
    const bool top_down = l.top_down;
    const unsigned char *pixels = data + l.pixel_off;
    const auto row32 = routines.row32;
    for (size_t r = 0; l.bits == 32 && w > 0 && r < rows; ++r) {
        const size_t stored = top_down ? r : rows - 1 - r;
        row32(pixels + stride * stored, out + r * w, w);
    }
    return out;
}

// Draws the picture at (x, y), cut to the surface: one block copy of each
// visible row span, or of all rows at once when they are whole lines of both
// the picture and the surface. On a converted display each row goes onto the
// display in the same pass as its copy.
void draw_rows(const uint32_t *pixels, int width, int height, long long x, long long y)
{
    const FbPictureArea picture = fb_picture_area(x, y, width, height);
    const FbArea &area = picture.area();
    if (area.empty() || !pixels)
        return;
    const auto c0 = static_cast<size_t>(area.left() - x);
    const auto r0 = static_cast<size_t>(area.top() - y);
    const auto cols = static_cast<size_t>(area.cols());
    const uint32_t *src = pixels + r0 * size_t(width) + c0;
    if (picture.puts_rows()) {
        for (long long r = 0; r < area.rows(); ++r, src += width)
            picture.copy_row(r, src);
        return;
    }
    if (cols == size_t(width) && area.one_run()) {
        std::memcpy(area.row(0), src, 4 * cols * static_cast<size_t>(area.rows()));
        return;
    }
    for (long long r = 0; r < area.rows(); ++r, src += width)
        std::memcpy(area.row(r), src, 4 * cols);
}

}  // namespace

uint32_t *bmp_decode(const unsigned char *data, size_t size, int *width, int *height, int *bpp, const char **reason)
{
    return bmp_decode_with(pixel_rows(), data, size, width, height, bpp, reason);
}

uint32_t *bmp_decode_with(const PixelRows &routines, const unsigned char *data, size_t size, int *width, int *height,
                          int *bpp, const char **reason)
{
    const char *why_dummy = nullptr;
    const char **why = reason ? reason : &why_dummy;
    BmpLayout layout;
    if (!parse_layout(data, size, &layout, why))
        return nullptr;
    uint32_t *out = convert(routines, data, layout, why);
    if (!out)
        return nullptr;
    *width = layout.w;
    *height = int(layout.rows);
    if (bpp)
        *bpp = layout.bits;
    return out;
}

namespace {

// Reads up to n bytes, until they are in or the file ends: FUSE and network
// file systems may return fewer than asked without being at the end, and a
// signal may interrupt a read. Returns the bytes read, or -1 on an error.
ssize_t read_whole(int fd, unsigned char *buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buf + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += size_t(r);
    }
    return ssize_t(got);
}

// An open file, closed when it goes.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) { }
    ~OpenFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OpenFile(const OpenFile &) = delete;
    OpenFile &operator=(const OpenFile &) = delete;
    int get() const { return fd_; }
    // Hands the file to the caller, who closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Without O_NONBLOCK a FIFO with no writer would stall the open for good;
// only a regular file is read, since a FIFO, a device or a folder has no size
// to read whole (a read there blocks, fails or comes up short).
int open_picture(const char *path)
{
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The size of the open file fd, or why it has none to read whole.
const char *regular_size(int fd, size_t *size)
{
    struct stat st { };
    if (fstat(fd, &st) != 0 || st.st_size < 0)
        return "cannot query the file size";
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    // More than memory can address cannot be read whole.
    if (uint64_t(st.st_size) > SIZE_MAX)
        return "short read";
    *size = size_t(st.st_size);
    return nullptr;
}

// A file's bytes, whole.
struct FileBytes {
    std::unique_ptr<unsigned char, FreeDeleter> data;
    size_t size = 0;
};

// Reads the open file fd whole into *file. Returns null, or why it could not.
const char *read_file(int fd, FileBytes *file)
{
    if (const char *why = regular_size(fd, &file->size))
        return why;
    file->data.reset(static_cast<unsigned char *>(std::malloc(std::max<size_t>(file->size, 1))));
    if (!file->data)
        return "out of memory";
    if (read_whole(fd, file->data.get(), file->size) != ssize_t(file->size))
        return "short read";
    return nullptr;
}

void report_refused(const char *path, const char *why)
{
    std::printf("bmp_load: cannot read %s: %s\n", path, why);
}

// Opens, reads and checks path, with bmp_load's line when it cannot.
bool read_checked(const char *path, FileBytes *file, BmpLayout *layout)
{
    const OpenFile fd(open_picture(path));
    if (fd.get() < 0) {
        std::printf("bmp_load: cannot open %s\n", path);
        return false;
    }
    const char *why = read_file(fd.get(), file);
    if (why == nullptr && parse_layout(file->data.get(), file->size, layout, &why))
        return true;
    report_refused(path, why);
    return false;
}

// Opens path and checks its header against its size, as read_checked checks
// the whole file: the checks read no byte past the header. Returns the open
// file with its layout, or -1 with bmp_load's line.
int open_checked(const char *path, BmpLayout *layout)
{
    OpenFile fd(open_picture(path));
    if (fd.get() < 0) {
        std::printf("bmp_load: cannot open %s\n", path);
        return -1;
    }
    size_t size = 0;
    const char *why = regular_size(fd.get(), &size);
    unsigned char head[kHeadLen];
    const size_t want = std::min(size, kHeadLen);
    if (why == nullptr && read_whole(fd.get(), head, want) != ssize_t(want))
        why = "short read";
    if (why == nullptr && parse_layout(head, size, layout, &why))
        return fd.release();
    report_refused(path, why);
    return -1;
}

// The Image of path read whole and checked, with its layout; or null with
// bmp_load's line.
uint32_t *load_checked(const char *path, BmpLayout *layout)
{
    FileBytes file;
    if (!read_checked(path, &file, layout))
        return nullptr;
    const char *why = nullptr;
    uint32_t *pixels = convert(pixel_rows(), file.data.get(), *layout, &why);
    if (!pixels)
        report_refused(path, why);
    return pixels;
}

void report_size(const BmpLayout &layout)
{
    std::printf("bmp_load: %dx%d @ %dbpp\n", layout.w, int(layout.rows), layout.bits);
}

void report_loaded(const BmpLayout &layout, int *width, int *height)
{
    report_size(layout);
    *width = layout.w;
    *height = int(layout.rows);
}

// Bytes of a pending picture's file read at a time to draw it: a few dozen
// screen rows, or one row's visible span when that is longer.
constexpr size_t kDrawChunk = 64 << 10;

// Draws the visible part of a checked file's picture centred, its rows read
// from fd a chunk at a time and decoded straight onto the screen; null, or
// why it could not.
const char *draw_from_file(int fd, const BmpLayout &l)
{
    const long long rows = static_cast<long long>(l.rows);
    const long long x = (static_cast<long long>(fb_get_w()) - l.w) / 2;
    const long long y = (static_cast<long long>(fb_get_h()) - rows) / 2;
    const FbArea area = fb_surface().area(x, y, l.w, rows);
    if (area.empty())
        return nullptr;
    const auto c0 = static_cast<size_t>(area.left() - x);
    const auto r0 = static_cast<size_t>(area.top() - y);
    const auto cols = static_cast<size_t>(area.cols());
    const auto shown = static_cast<size_t>(area.rows());
    const size_t pixel_len = size_t(l.bits / 8);
    const size_t span = pixel_len * cols;
    const auto stride = size_t(l.stride);
    const size_t chunk = std::max(kDrawChunk, span);
    const std::unique_ptr<unsigned char, FreeDeleter> buf(static_cast<unsigned char *>(std::malloc(chunk)));
    if (!buf)
        return "out of memory";
    // The rows shown lie back to back in the file, stored last first in a
    // bottom-up file; they are read in the file's order, each batch from its
    // first shown column to its last row's last shown column.
    const size_t first_stored = l.top_down ? r0 : l.rows - r0 - shown;
    const size_t batch_rows = 1 + (chunk - span) / stride;
    const PixelRows &routines = pixel_rows();
    for (size_t done = 0; done < shown;) {
        const size_t n = std::min(batch_rows, shown - done);
        const size_t stored = first_stored + done;
        const size_t len = stride * (n - 1) + span;
        const uint64_t at = l.pixel_off + uint64_t(stride) * stored + pixel_len * c0;
        if (lseek(fd, off_t(at), SEEK_SET) < 0 || read_whole(fd, buf.get(), len) != ssize_t(len))
            return "short read";
        // The batch's top row on the screen is its first stored row in a
        // top-down file and its last one in a bottom-up file.
        const size_t top_row = l.top_down ? stored - r0 : l.rows - 1 - (stored + n - 1) - r0;
        const unsigned char *top_src = buf.get() + (l.top_down ? 0 : stride * (n - 1));
        const ptrdiff_t next = l.top_down ? ptrdiff_t(stride) : -ptrdiff_t(stride);
        if (l.bits == 24 && area.one_run()) {
            routines.picture24(top_src, next, area.row(static_cast<long long>(top_row)), cols, n);
        } else {
            const auto row = l.bits == 24 ? routines.row24 : routines.row32;
            for (size_t i = 0; i < n; ++i)
                row(top_src + next * ptrdiff_t(i), area.row(static_cast<long long>(top_row + i)), cols);
        }
        done += n;
    }
    return nullptr;
}

}  // namespace

// A pending load keeps what its file's header said, never the file's bytes:
// those are read again at use, from the file as it is then, so a file cut
// short or replaced meanwhile gives a refusal or the new picture.
struct BmpPending {
    std::string path;
    BmpLayout layout;  // as last reported

    // A file replaced with a picture of another size since it was last
    // reported is reported again, as bmp_load would report the new one.
    void report_now(const BmpLayout &now, int *width, int *height)
    {
        if (now.w != layout.w || now.rows != layout.rows || now.bits != layout.bits)
            report_size(now);
        layout = now;
        *width = now.w;
        *height = int(now.rows);
    }
};

uint32_t *bmp_load(const char *path, int *width, int *height)
{
    BmpLayout layout;
    uint32_t *pixels = load_checked(path, &layout);
    if (pixels)
        report_loaded(layout, width, height);
    return pixels;
}

BmpPending *bmp_load_deferred(const char *path, int *width, int *height)
{
    auto pending = std::make_unique<BmpPending>();
    const OpenFile fd(open_checked(path, &pending->layout));
    if (fd.get() < 0)
        return nullptr;
    pending->path = path;
    report_loaded(pending->layout, width, height);
    return pending.release();
}

uint32_t *bmp_finish_load(BmpPending *pending, int *width, int *height)
{
    const std::unique_ptr<BmpPending> owned(pending);
    if (!owned)
        return nullptr;
    BmpLayout layout;
    uint32_t *pixels = load_checked(owned->path.c_str(), &layout);
    if (pixels)
        owned->report_now(layout, width, height);
    return pixels;
}

bool bmp_display_pending(BmpPending *pending, int *width, int *height)
{
    const FbDrawCall call;
    if (!pending)
        return false;
    const char *path = pending->path.c_str();
    BmpLayout layout;
    const OpenFile fd(open_checked(path, &layout));
    if (fd.get() < 0)
        return false;
    if (const char *why = draw_from_file(fd.get(), layout)) {
        report_refused(path, why);
        return false;
    }
    pending->report_now(layout, width, height);
    return true;
}

void show_bmp(const uint32_t *pixels, int width, int height, int x, int y)
{
    const FbDrawCall call;
    draw_rows(pixels, width, height, x, y);
}

void bmp_display(const uint32_t *pixels, int width, int height)
{
    const FbDrawCall call;
    const int x = int((int64_t(fb_get_w()) - width) / 2);
    const int y = int((int64_t(fb_get_h()) - height) / 2);
    draw_rows(pixels, width, height, x, y);
}

uint32_t *bmp_reshape(const uint32_t *pixels, int width, int height, int new_w, int new_h)
{
    if (new_w < 0 || new_h < 0)
        return nullptr;
    size_t words = 0, bytes = 0;
    if (__builtin_mul_overflow(size_t(new_w), size_t(new_h), &words) ||
        __builtin_mul_overflow(words, size_t(4), &bytes))
        return nullptr;
    // A target with pixels needs source pixels to sample.
    if (words > 0 && (!pixels || width <= 0 || height <= 0))
        return nullptr;
    auto *out = static_cast<uint32_t *>(std::malloc(std::max<size_t>(bytes, 1)));
    if (!out)
        return nullptr;
    for (int64_t i = 0; i < new_h; ++i) {
        const int64_t sy = i * height / new_h;
        for (int64_t j = 0; j < new_w; ++j) {
            const int64_t sx = j * width / new_w;
            out[size_t(i) * size_t(new_w) + size_t(j)] = pixels[size_t(sy) * size_t(width) + size_t(sx)];
        }
    }
    return out;
}
