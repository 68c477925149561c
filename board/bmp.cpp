// BMP pictures: decoding 24- and 32-bit uncompressed files into Images, and
// copying Images into the framebuffer mapping row span by row span, clipped to
// what is both visible and mapped.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "device.h"
#include "fb_state.h"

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

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

int16_t le16s(const unsigned char *p) { return int16_t(uint16_t(p[0] | p[1] << 8)); }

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

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// Blue, green, red, alpha bytes are already the pixel word in little-endian
// memory, so a row is one block copy there.
void convert_row32(const unsigned char *src, uint32_t *dst, size_t w)
{
    if constexpr (kLittleEndian) {
        std::memcpy(dst, src, 4 * w);
    } else {
        for (size_t c = 0; c < w; ++c, src += 4)
            dst[c] = uint32_t(src[3]) << 24 | uint32_t(src[2]) << 16 | uint32_t(src[1]) << 8 | src[0];
    }
}

// One pixel from its blue, green, red bytes, as an opaque pixel word.
uint32_t pixel24(const unsigned char *p)
{
    return kOpaque | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
}

// Two 24-bit pixels from the low six of eight bytes loaded from p, as the
// two opaque pixel words of one little-endian 8-byte store.
uint64_t pixel_pair24(const unsigned char *p)
{
    constexpr uint64_t opaque2 = uint64_t(kOpaque) << 32 | kOpaque;
    uint64_t v;
    std::memcpy(&v, p, 8);
    return (v & 0xFFFFFFu) | (v << 8 & 0xFFFFFF00000000u) | opaque2;
}

// Eight pixels a pass from four independent 8-byte loads. Each load reads two
// bytes past its pair, so at least one pixel must follow a pass. Returns the
// number of pixels converted.
[[maybe_unused]] size_t convert_pairs24(const unsigned char *src, uint32_t *dst, size_t w)
{
    size_t c = 0;
    for (; c + 9 <= w; c += 8, src += 24) {
        const uint64_t p[4] = {pixel_pair24(src), pixel_pair24(src + 6), pixel_pair24(src + 12),
                               pixel_pair24(src + 18)};
        std::memcpy(dst + c, p, sizeof p);
    }
    return c;
}

using v16u8 = unsigned char __attribute__((vector_size(16)));

// Sixteen pixels a pass: each 16-byte load holds four pixels, and one byte
// shuffle spreads them to four words whose top bytes are then set opaque.
// The last load starts 4 bytes early so that no load passes the 48 bytes of
// the pass. Only worth it where the shuffle is a single instruction (SSSE3
// pshufb, NEON vtbl); elsewhere the compiler lowers it byte by byte. Returns
// the number of pixels converted.
[[gnu::always_inline]] inline size_t convert_shuffle24(const unsigned char *src, uint32_t *dst, size_t w)
{
    // Constant-index shuffles (GCC 12 and clang both have this builtin).
    const auto spread = [](v16u8 v) {
        return __builtin_shufflevector(v, v, 0, 1, 2, 0, 3, 4, 5, 0, 6, 7, 8, 0, 9, 10, 11, 0);
    };
    const auto spread_last = [](v16u8 v) {
        return __builtin_shufflevector(v, v, 4, 5, 6, 0, 7, 8, 9, 0, 10, 11, 12, 0, 13, 14, 15, 0);
    };
    constexpr v16u8 opaque = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF, 0, 0, 0, 0xFF};
    size_t c = 0;
    for (; c + 16 <= w; c += 16, src += 48) {
        v16u8 in[4];
        std::memcpy(&in[0], src, 16);
        std::memcpy(&in[1], src + 12, 16);
        std::memcpy(&in[2], src + 24, 16);
        std::memcpy(&in[3], src + 32, 16);
        const v16u8 out[4] = {spread(in[0]) | opaque, spread(in[1]) | opaque, spread(in[2]) | opaque,
                              spread_last(in[3]) | opaque};
        std::memcpy(dst + c, out, sizeof out);
    }
    return c;
}

// The bulk of a row by the fastest conversion this CPU has; x86 chooses
// between the versions once, at load time.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
__attribute__((target("default"))) size_t convert_bulk24(const unsigned char *src, uint32_t *dst, size_t w)
{
    return convert_pairs24(src, dst, w);
}
// clang takes this version for unused: it is reached only through dispatch.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wunused-function"
#endif
__attribute__((target("ssse3"))) size_t convert_bulk24(const unsigned char *src, uint32_t *dst, size_t w)
{
    return convert_shuffle24(src, dst, w);
}
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
#elif defined(__ARM_NEON)
size_t convert_bulk24(const unsigned char *src, uint32_t *dst, size_t w) { return convert_shuffle24(src, dst, w); }
#else
size_t convert_bulk24(const unsigned char *src, uint32_t *dst, size_t w) { return convert_pairs24(src, dst, w); }
#endif

// Blue, green, red bytes; the wide paths build pixel words in little-endian
// byte order, and the rest of the row goes one pixel at a time.
void convert_row24(const unsigned char *src, uint32_t *dst, size_t w)
{
    size_t c = 0;
    if constexpr (kLittleEndian)
        c = convert_bulk24(src, dst, w);
    for (; c < w; ++c)
        dst[c] = pixel24(src + 3 * c);
}

// The pixel columns [c0, c1) of picture row r go to screen row sy at column x + c0.
void copy_span(const uint32_t *pixels, int width, int r, int c0, int c1, int x, int sy)
{
    auto *dst = reinterpret_cast<unsigned char *>(fb_map) + size_t(fb_line) * size_t(sy) + 4 * size_t(x + c0);
    std::memcpy(dst, pixels + size_t(r) * size_t(width) + size_t(c0), 4 * size_t(c1 - c0));
}

// Draws the picture row by row at (x, y): rows off the screen are skipped and
// each row is cut to the screen's columns, one block copy per visible span.
void draw_rows(const uint32_t *pixels, int width, int height, int x, int y)
{
    const int64_t W = fb_clip_w, H = fb_clip_h;
    const int64_t c0 = x < 0 ? -int64_t(x) : 0;
    const int64_t c1 = int64_t(x) + width > W ? W - x : width;
    if (c0 >= c1 || !pixels || !fb_map)
        return;
    const int64_t r0 = std::max<int64_t>(0, -int64_t(y));
    const int64_t r1 = std::min<int64_t>(height, H - y);
    for (int64_t r = r0; r < r1; ++r)
        copy_span(pixels, width, int(r), int(c0), int(c1), x, int(y + r));
}

// True when the picture's rows are whole framebuffer lines that all lie on the
// mapped screen, so that many rows can go in one copy from line y.
bool whole_lines(int width, int64_t y, int64_t rows)
{
    return fb_map && width <= fb_clip_w && int64_t(width) * 4 == fb_line && rows >= 0 && y >= 0 &&
           y + rows <= fb_clip_h;
}

void copy_lines(const uint32_t *pixels, int width, int y, int rows)
{
    std::memcpy(reinterpret_cast<unsigned char *>(fb_map) + size_t(fb_line) * size_t(y), pixels,
                size_t(width) * size_t(rows) * 4);
}

}  // namespace

uint32_t *bmp_decode(const unsigned char *data, size_t size, int *width, int *height, int *bpp, const char **reason)
{
    const char *why_dummy = nullptr;
    const char **why = reason ? reason : &why_dummy;
    if (!data || size < kHeaderLen) {
        *why = "file shorter than its header";
        return nullptr;
    }
    const uint32_t pixel_off = le32(data + kOffPixels);
    const int32_t w = int32_t(le32(data + kOffWidth));
    const int32_t h = int32_t(le32(data + kOffHeight));
    const int bits = le16s(data + kOffBits);
    const uint32_t compression = le32(data + kOffCompression);

    if (bits != 24 && bits != 32) {
        *why = "depth is not 24 or 32 bits";
        return nullptr;
    }
    if (!(compression == kBiRgb || (compression == kBiBitfields && bits == 32))) {
        *why = "compressed pixel data";
        return nullptr;
    }
    if (w < 0) {
        *why = "negative width";
        return nullptr;
    }
    if (h == INT32_MIN) {
        *why = "height out of range";
        return nullptr;
    }
    if (pixel_off < kHeaderLen || pixel_off > size) {
        *why = "pixel array offset outside the file";
        return nullptr;
    }
    if (compression == kBiBitfields && !standard_masks(data, size, pixel_off, why))
        return nullptr;

    const bool top_down = h < 0;
    const size_t rows = size_t(top_down ? -int64_t(h) : int64_t(h));
    // Width fits 31 bits, so the stride fits 64 bits; its product with the
    // row count is checked.
    const uint64_t stride = (uint64_t(w) * uint64_t(bits) + 31) / 32 * 4;
    uint64_t array_len = 0;
    if (__builtin_mul_overflow(stride, uint64_t(rows), &array_len) || array_len > size - pixel_off) {
        *why = "pixel array runs past the end of the file";
        return nullptr;
    }
    // The array lies inside the file, so every product below fits size_t; the
    // allocation is still checked since 4 bytes per pixel can exceed the file.
    size_t words = 0, bytes = 0;
    if (__builtin_mul_overflow(size_t(w), rows, &words) || __builtin_mul_overflow(words, size_t(4), &bytes)) {
        *why = "picture too large";
        return nullptr;
    }
    // At least one byte, so an Image with no pixels still is a valid result.
    auto *out = static_cast<uint32_t *>(std::malloc(std::max<size_t>(bytes, 1)));
    if (!out) {
        *why = "out of memory";
        return nullptr;
    }

    // Rows of a zero-width picture hold nothing; a file may still claim two
    // billion of them, so they are not walked.
    for (size_t r = 0; w > 0 && r < rows; ++r) {
        const size_t stored = top_down ? r : rows - 1 - r;
        const unsigned char *src = data + pixel_off + size_t(stride) * stored;
        uint32_t *dst = out + r * size_t(w);
        if (bits == 32)
            convert_row32(src, dst, size_t(w));
        else
            convert_row24(src, dst, size_t(w));
    }
    *width = w;
    *height = int(rows);
    if (bpp)
        *bpp = bits;
    return out;
}

uint32_t *bmp_load(const char *path, int *width, int *height)
{
    const int fd = open(path, O_RDONLY);
    if (fd < 0) {
        std::printf("bmp_load: cannot open %s\n", path);
        return nullptr;
    }
    auto fail = [&](const char *why) -> uint32_t * {
        std::printf("bmp_load: cannot read %s: %s\n", path, why);
        return nullptr;
    };
    struct stat st{};
    const int stat_rc = fstat(fd, &st);
    std::unique_ptr<unsigned char, FreeDeleter> buf;
    ssize_t got = -1;
    if (stat_rc == 0 && st.st_size >= 0) {
        buf.reset(static_cast<unsigned char *>(std::malloc(std::max<size_t>(size_t(st.st_size), 1))));
        if (buf)
            got = read(fd, buf.get(), size_t(st.st_size));
    }
    close(fd);
    if (stat_rc != 0 || st.st_size < 0)
        return fail("cannot query the file size");
    if (!buf)
        return fail("out of memory");
    if (got != st.st_size)
        return fail("short read");

    int w = 0, h = 0, bits = 0;
    const char *why = nullptr;
    uint32_t *pixels = bmp_decode(buf.get(), size_t(st.st_size), &w, &h, &bits, &why);
    if (!pixels)
        return fail(why);
    std::printf("bmp_load: %dx%d @ %dbpp\n", w, h, bits);
    *width = w;
    *height = h;
    return pixels;
}

void show_bmp(const uint32_t *pixels, int width, int height, int x, int y)
{
    if (pixels && x == 0 && whole_lines(width, y, height)) {
        copy_lines(pixels, width, y, height);
        return;
    }
    draw_rows(pixels, width, height, x, y);
}

void bmp_display(const uint32_t *pixels, int width, int height)
{
    const int x = int((int64_t(fb_w) - width) / 2);
    const int y = int((int64_t(fb_h) - height) / 2);
    if (pixels && x == 0 && y == 0 && height > 0) {
        const int rows = std::min(height, fb_clip_h);
        if (whole_lines(width, 0, rows)) {
            copy_lines(pixels, width, 0, rows);
            return;
        }
    }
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
