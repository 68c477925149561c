// BMP pictures: decoding 24- and 32-bit uncompressed files into Images, and
// copying Images onto the framebuffer surface row span by row span, clipped to
// what is both visible and mapped.
#include <errno.h>
#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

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

// Checks the header and that the pixel array lies inside the file; false
// with the reason otherwise.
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
// the picture and the surface.
void draw_rows(const uint32_t *pixels, int width, int height, long long x, long long y)
{
    const FbArea area = fb_surface().area(x, y, width, height);
    if (area.empty() || !pixels)
        return;
    const auto c0 = static_cast<size_t>(area.left() - x);
    const auto r0 = static_cast<size_t>(area.top() - y);
    const auto cols = static_cast<size_t>(area.cols());
    const uint32_t *src = pixels + r0 * size_t(width) + c0;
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

// A pending load keeps its file until it is drawn: from this size on the
// file is mapped for that, not read into a buffer, so the start touches only
// the pages it draws from (a screen-sized file is 282 fresh buffer pages
// read, a few faults of the page cache's pages mapped). A smaller file is
// cheaper read than mapped and unmapped. bmp_load itself reads every file:
// it drops the file as soon as it has decoded it, and a warm read is a
// single copy out of the page cache, which the mapping's faults and its
// unmapping cost more than on a loaded machine. A mapped file that another
// program cuts short before it is decoded ends the program with SIGBUS; the
// board's pictures are not written while the programs run.
constexpr off_t kMappedFrom = 64 << 10;

// A file's bytes, whole: mapped, or read into a buffer.
struct FileBytes {
    const unsigned char *data = nullptr;
    size_t size = 0;
    void *map = MAP_FAILED;
    std::unique_ptr<unsigned char, FreeDeleter> buf;

    FileBytes() = default;
    FileBytes(const FileBytes &) = delete;
    FileBytes &operator=(const FileBytes &) = delete;
    ~FileBytes()
    {
        if (map != MAP_FAILED)
            munmap(map, size);
    }
};

// Reads the open file fd whole into *file and closes fd, mapping it when
// asked to and it is large enough and its file system maps it. Returns null,
// or why it could not.
const char *read_file(int fd, FileBytes *file, bool map_large)
{
    struct stat st { };
    const int stat_rc = fstat(fd, &st);
    const bool regular = stat_rc == 0 && S_ISREG(st.st_mode);
    ssize_t got = -1;
    if (map_large && regular && st.st_size >= kMappedFrom) {
        file->map = mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
        if (file->map != MAP_FAILED) {
            file->data = static_cast<const unsigned char *>(file->map);
            file->size = size_t(st.st_size);
            got = st.st_size;
        }
    }
    if (regular && st.st_size >= 0 && file->map == MAP_FAILED) {
        file->buf.reset(static_cast<unsigned char *>(std::malloc(std::max<size_t>(size_t(st.st_size), 1))));
        if (file->buf)
            got = read_whole(fd, file->buf.get(), size_t(st.st_size));
        file->data = file->buf.get();
        file->size = size_t(st.st_size);
    }
    close(fd);
    if (stat_rc != 0 || st.st_size < 0)
        return "cannot query the file size";
    if (!regular)
        return "not a regular file";
    if (file->map == MAP_FAILED && !file->buf)
        return "out of memory";
    if (got != st.st_size)
        return "short read";
    return nullptr;
}

// Opens, reads and checks path, with bmp_load's line when it cannot.
bool read_checked(const char *path, FileBytes *file, BmpLayout *layout, bool map_large)
{
    // Without O_NONBLOCK a FIFO with no writer would stall the open for good;
    // only a regular file is read, since a FIFO, a device or a folder has no
    // size to read whole (a read there blocks, fails or comes up short).
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("bmp_load: cannot open %s\n", path);
        return false;
    }
    const char *why = read_file(fd, file, map_large);
    if (why == nullptr && parse_layout(file->data, file->size, layout, &why))
        return true;
    std::printf("bmp_load: cannot read %s: %s\n", path, why);
    return false;
}

// The Image of a checked file, or null with bmp_load's line.
uint32_t *decode_checked(const char *path, const FileBytes &file, const BmpLayout &layout)
{
    const char *why = nullptr;
    uint32_t *pixels = convert(pixel_rows(), file.data, layout, &why);
    if (!pixels)
        std::printf("bmp_load: cannot read %s: %s\n", path, why);
    return pixels;
}

void report_loaded(const BmpLayout &layout, int *width, int *height)
{
    std::printf("bmp_load: %dx%d @ %dbpp\n", layout.w, int(layout.rows), layout.bits);
    *width = layout.w;
    *height = int(layout.rows);
}

}  // namespace

struct BmpPending {
    std::string path;
    FileBytes file;
    BmpLayout layout;
};

uint32_t *bmp_load(const char *path, int *width, int *height)
{
    FileBytes file;
    BmpLayout layout;
    if (!read_checked(path, &file, &layout, false))
        return nullptr;
    uint32_t *pixels = decode_checked(path, file, layout);
    if (pixels)
        report_loaded(layout, width, height);
    return pixels;
}

BmpPending *bmp_load_deferred(const char *path, int *width, int *height)
{
    auto pending = std::make_unique<BmpPending>();
    if (!read_checked(path, &pending->file, &pending->layout, true))
        return nullptr;
    pending->path = path;
    report_loaded(pending->layout, width, height);
    return pending.release();
}

uint32_t *bmp_finish_load(BmpPending *pending)
{
    const std::unique_ptr<BmpPending> owned(pending);
    return owned ? decode_checked(owned->path.c_str(), owned->file, owned->layout) : nullptr;
}

void bmp_display_pending(const BmpPending *pending)
{
    const FbDrawCall call;
    if (!pending)
        return;
    const BmpLayout &l = pending->layout;
    const long long rows = static_cast<long long>(l.rows);
    const long long x = (static_cast<long long>(fb_get_w()) - l.w) / 2;
    const long long y = (static_cast<long long>(fb_get_h()) - rows) / 2;
    const FbArea area = fb_surface().area(x, y, l.w, rows);
    if (area.empty())
        return;
    const auto c0 = static_cast<size_t>(area.left() - x);
    const auto r0 = static_cast<size_t>(area.top() - y);
    const auto cols = static_cast<size_t>(area.cols());
    const auto step = static_cast<ptrdiff_t>(l.stride);
    // Row r of the Image is stored last first in a bottom-up file.
    const unsigned char *first = pending->file.data + l.pixel_off + size_t(l.bits / 8) * c0 +
                                 size_t(l.stride) * (l.top_down ? r0 : l.rows - 1 - r0);
    const ptrdiff_t next = l.top_down ? step : -step;
    const PixelRows &routines = pixel_rows();
    if (l.bits == 24 && area.one_run()) {
        routines.picture24(first, next, area.row(0), cols, static_cast<size_t>(area.rows()));
        return;
    }
    for (long long r = 0; r < area.rows(); ++r, first += next)
        (l.bits == 24 ? routines.row24 : routines.row32)(first, area.row(r), cols);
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
