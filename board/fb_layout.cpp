// Display layouts and the converters from the programs' 32-bit XRGB words.
// One record describes a layout; the plain converter reads only it, and the
// common layouts have a faster row routine that must store the same bytes.
#include "fb_layout.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "pixel_rows.h"

#if defined(__arm__) && defined(__ARM_FP) && defined(__ARMEL__) && !defined(__clang__)
#include <arm_neon.h>
#define BOARD_LAYOUT_NEON 1
#endif

namespace {

static_assert(std::endian::native == std::endian::little, "pixels are stored as little-endian words");

int channel_end(FbChannel c)
{
    return c.offset + c.length;
}

bool channel_fits(FbChannel c, int bits)
{
    return c.length >= 1 && c.length <= 8 && c.offset >= 0 && channel_end(c) <= bits;
}

bool overlap(FbChannel a, FbChannel b)
{
    return a.offset < channel_end(b) && b.offset < channel_end(a);
}

// One colour of a word (shift 16, 8 or 0) to its place in the layout.
uint32_t pack_channel(uint32_t xrgb, int shift, FbChannel c)
{
    return ((xrgb >> shift) & 0xFFu) >> (8 - c.length) << c.offset;
}

uint32_t unpack_channel(uint32_t pixel, FbChannel c)
{
    uint32_t v = (pixel >> c.offset) & ((1u << c.length) - 1u);
    // The high bits repeated into the low ones: 5-bit 31 is 255, 0 is 0.
    uint32_t out = 0;
    for (int filled = 0; filled < 8; filled += c.length)
        out |= filled + c.length <= 8 ? v << (8 - filled - c.length) : v >> (filled + c.length - 8);
    return out & 0xFFu;
}

void store(unsigned char *dst, int bytes, uint32_t pixel)
{
    const auto b = std::bit_cast<std::array<unsigned char, 4>>(pixel);
    std::copy_n(b.begin(), bytes, dst);
}

// The plain converter: any layout, a pixel at a time.
void row_plain(const FbLayout &l, const uint32_t *src, unsigned char *dst, size_t n)
{
    for (size_t i = 0; i < n; ++i, dst += l.bytes)
        store(dst, l.bytes, fb_layout_pack(l, src[i]));
}

void row_copy(const FbLayout &, const uint32_t *src, unsigned char *dst, size_t n)
{
    std::memcpy(dst, src, 4 * n);
}

// 16-bit 5-6-5 with red or blue at the top.
template <bool kRedHigh>
uint16_t pack565(uint32_t c)
{
    const uint32_t hi = kRedHigh ? c >> 16 : c, lo = kRedHigh ? c : c >> 16;
    return static_cast<uint16_t>((hi & 0xF8u) << 8 | (c >> 5 & 0x7E0u) | (lo & 0xFFu) >> 3);
}

template <bool kRedHigh>
void row565_plain(const FbLayout &, const uint32_t *src, unsigned char *dst, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint16_t p = pack565<kRedHigh>(src[i]);
        std::memcpy(dst + 2 * i, &p, 2);
    }
}

#if defined(BOARD_LAYOUT_NEON)
// Eight pixels a pass: the load splits them into colour planes, and each
// plane is shifted into its field of the eight 16-bit results.
template <bool kRedHigh>
__attribute__((target("fpu=neon"))) void row565_neon(const FbLayout &l, const uint32_t *src, unsigned char *dst,
                                                     size_t n)
{
    const size_t whole = n / 8 * 8;
    for (size_t i = 0; i < whole; i += 8) {
        const uint8x8x4_t p = vld4_u8(reinterpret_cast<const uint8_t *>(src + i));
        const uint8x8_t hi = kRedHigh ? p.val[2] : p.val[0], lo = kRedHigh ? p.val[0] : p.val[2];
        uint16x8_t out = vshll_n_u8(hi, 8);
        out = vsriq_n_u16(out, vshll_n_u8(p.val[1], 8), 5);
        out = vsriq_n_u16(out, vshll_n_u8(lo, 8), 11);
        vst1q_u16(reinterpret_cast<uint16_t *>(dst + 2 * i), out);
    }
    row565_plain<kRedHigh>(l, src + whole, dst + 2 * whole, n - whole);
}
#endif

// 32-bit with red and blue swapped (XBGR).
void row_xbgr(const FbLayout &, const uint32_t *src, unsigned char *dst, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = src[i];
        const uint32_t p = (c & 0xFF00u) | (c >> 16 & 0xFFu) | (c & 0xFFu) << 16;
        std::memcpy(dst + 4 * i, &p, 4);
    }
}

// Packed 24-bit, red at 16 (bytes blue, green, red) or at 0.
template <bool kRedHigh>
void row888(const FbLayout &, const uint32_t *src, unsigned char *dst, size_t n)
{
    for (size_t i = 0; i < n; ++i, dst += 3) {
        const uint32_t c = src[i];
        dst[0] = static_cast<unsigned char>(kRedHigh ? c : c >> 16);
        dst[1] = static_cast<unsigned char>(c >> 8);
        dst[2] = static_cast<unsigned char>(kRedHigh ? c >> 16 : c);
    }
}

using RowFn = void (*)(const FbLayout &, const uint32_t *, unsigned char *, size_t);

bool is(const FbLayout &l, int bytes, FbChannel r, FbChannel g, FbChannel b)
{
    return l.bytes == bytes && l.red == r && l.green == g && l.blue == b;
}

template <bool kRedHigh>
RowFn row565()
{
#if defined(BOARD_LAYOUT_NEON)
    if (cpu_vector_units() & kCpuNeon)
        return row565_neon<kRedHigh>;
#endif
    return row565_plain<kRedHigh>;
}

// The fastest routine that stores what row_plain would.
RowFn row_for(const FbLayout &l)
{
    static const RowFn rgb565 = row565<true>(), bgr565 = row565<false>();
    // The words as they are, as the programs store them on a display they
    // draw into directly (a 24-bit depth in 32-bit words is packed instead).
    if (l.bits == 32 && is(l, 4, {16, 8}, {8, 8}, {0, 8}))
        return row_copy;
    if (is(l, 2, {11, 5}, {5, 6}, {0, 5}))
        return rgb565;
    if (is(l, 2, {0, 5}, {5, 6}, {11, 5}))
        return bgr565;
    if (is(l, 4, {0, 8}, {8, 8}, {16, 8}))
        return row_xbgr;
    if (is(l, 3, {16, 8}, {8, 8}, {0, 8}))
        return row888<true>;
    if (is(l, 3, {0, 8}, {8, 8}, {16, 8}))
        return row888<false>;
    return row_plain;
}

// Words of the surface gathered for one display row of a turned put.
constexpr size_t kChunk = 256;

}  // namespace

FbLayout fb_layout_of(int bits, int line_length, int xres, FbChannel red, FbChannel green, FbChannel blue, bool palette)
{
    FbLayout l;
    l.bits = bits;
    l.red = red;
    l.green = green;
    l.blue = blue;
    l.palette = palette;
    l.bytes = (std::max(bits, 0) + 7) / 8;
    const int top = std::max({channel_end(red), channel_end(green), channel_end(blue)});
    if (xres > 0 && line_length > 0 && line_length % xres == 0) {
        const int implied = line_length / xres;
        if (implied != l.bytes && implied >= 2 && implied <= 4 && top <= 8 * implied)
            l.bytes = implied;
    }
    return l;
}

bool fb_layout_is_ours(const FbLayout &l)
{
    return l.bits == 32 && l.red.offset == 16 && l.green.offset == 8 && l.blue.offset == 0;
}

const char *fb_layout_unshowable(const FbLayout &l)
{
    if (l.palette || l.bits <= 8)
        return "a palette or monochrome display";
    if (l.bytes < 2 || l.bytes > 4)
        return "an unknown pixel size";
    if (!channel_fits(l.red, 8 * l.bytes) || !channel_fits(l.green, 8 * l.bytes) ||
        !channel_fits(l.blue, 8 * l.bytes) || overlap(l.red, l.green) || overlap(l.red, l.blue) ||
        overlap(l.green, l.blue))
        return "an unknown colour layout";
    return nullptr;
}

std::string fb_layout_name(const FbLayout &l)
{
    struct Known {
        const char *name;
        int bytes;
        FbChannel r, g, b;
    };
    static constexpr Known kKnown[] = {
        {"XRGB8888", 4, {16, 8}, {8, 8}, {0, 8}}, {"XBGR8888", 4, {0, 8}, {8, 8}, {16, 8}},
        {"RGB888", 3, {16, 8}, {8, 8}, {0, 8}},   {"BGR888", 3, {0, 8}, {8, 8}, {16, 8}},
        {"RGB565", 2, {11, 5}, {5, 6}, {0, 5}},   {"BGR565", 2, {0, 5}, {5, 6}, {11, 5}},
        {"XRGB1555", 2, {10, 5}, {5, 5}, {0, 5}}, {"XBGR1555", 2, {0, 5}, {5, 5}, {10, 5}},
    };
    if (!l.palette)
        for (const Known &k : kKnown)
            if (is(l, k.bytes, k.r, k.g, k.b))
                return k.name;
    const auto ch = [](const char *name, FbChannel c) {
        return std::string(name) + " " + std::to_string(c.offset) + "/" + std::to_string(c.length);
    };
    return std::to_string(l.bits) + "-bit (" + ch("red", l.red) + ", " + ch("green", l.green) + ", " +
           ch("blue", l.blue) + ")";
}

uint32_t fb_layout_pack(const FbLayout &l, uint32_t xrgb)
{
    return pack_channel(xrgb, 16, l.red) | pack_channel(xrgb, 8, l.green) | pack_channel(xrgb, 0, l.blue);
}

uint32_t fb_layout_unpack(const FbLayout &l, uint32_t pixel)
{
    return unpack_channel(pixel, l.red) << 16 | unpack_channel(pixel, l.green) << 8 | unpack_channel(pixel, l.blue);
}

void fb_layout_put(const FbSource &src, const FbTarget &dst, int rotation, FbRect r)
{
    r.w = std::min(r.x + r.w, src.w) - std::max(r.x, 0);
    r.h = std::min(r.y + r.h, src.h) - std::max(r.y, 0);
    r.x = std::max(r.x, 0);
    r.y = std::max(r.y, 0);
    if (r.empty())
        return;
    const RowFn row = row_for(dst.layout);
    const auto bytes = static_cast<size_t>(dst.layout.bytes);
    const auto target = [&](int px, int py) { return dst.pixels + static_cast<size_t>(py) * dst.line + px * bytes; };
    if (rotation == 0) {
        for (int y = r.y; y < r.y + r.h; ++y)
            row(dst.layout, src.words + static_cast<size_t>(y) * src.stride + r.x, target(r.x, y),
                static_cast<size_t>(r.w));
        return;
    }
    // The display's rectangle, where each of its rows starts in the surface
    // (as a word index) and the step from one of its pixels to the next there.
    const auto stride = static_cast<std::ptrdiff_t>(src.stride);
    const auto index = [&](int x, int y) { return static_cast<std::ptrdiff_t>(y) * stride + x; };
    int px0 = 0, py0 = 0, pw = 0, ph = 0;
    std::ptrdiff_t step = 0;
    if (rotation == 90) {
        px0 = src.h - (r.y + r.h), py0 = r.x, pw = r.h, ph = r.w, step = -stride;
    } else if (rotation == 180) {
        px0 = src.w - (r.x + r.w), py0 = src.h - (r.y + r.h), pw = r.w, ph = r.h, step = -1;
    } else {
        px0 = r.y, py0 = src.w - (r.x + r.w), pw = r.h, ph = r.w, step = stride;
    }
    const auto start = [&](int py) {
        return rotation == 90    ? index(py, src.h - 1 - px0)
               : rotation == 180 ? index(src.w - 1 - px0, src.h - 1 - py)
                                 : index(src.w - 1 - py, px0);
    };
    std::array<uint32_t, kChunk> chunk;
    for (int py = py0; py < py0 + ph; ++py) {
        std::ptrdiff_t from = start(py);
        for (int done = 0; done < pw;) {
            const int n = std::min<int>(pw - done, kChunk);
            for (int i = 0; i < n; ++i, from += step)
                chunk[static_cast<size_t>(i)] = src.words[from];
            row(dst.layout, chunk.data(), target(px0 + done, py), static_cast<size_t>(n));
            done += n;
        }
    }
}
