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

// Copies to the surface and puts on the display in one pass.
template <bool kRedHigh>
void copy_put565_plain(const FbLayout &, const uint32_t *src, uint32_t *surface, unsigned char *dst, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        const uint32_t c = src[i];
        surface[i] = c;
        const uint16_t p = pack565<kRedHigh>(c);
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

// The routines below are written out because GCC, given the same
// intrinsics, keeps the eight rows of a block on the stack and copies the
// colour planes between registers around every load and store. Each asm
// statement is written once, as a macro, and given the registers of its
// variant (the colour at the top of a 5-6-5 pixel, a red and blue swap).
//
// After `vld4.8 {d0-d3}` the planes are blue d0, green d1, red d2 (d4 to d6
// after `{d4-d7}`). PACK565(q, hi, lo) builds eight 5-6-5 results in q from
// the planes hi (top field), d1 (green) and lo, with q2 and q3 as scratch.
// The 5-6-5 layouts with red at the top take red d2 as hi, the others blue.
// clang-format off
#define BOARD_PACK565(q, hi, lo) \
    "vshll.u8 " q ", " hi ", #8\n vshll.u8 q2, d1, #8\n vsri.16 " q ", q2, #5\n" \
    "vshll.u8 q3, " lo ", #8\n vsri.16 " q ", q3, #11\n"
// clang-format on

// The end of a turned block: eight registers stored as eight display rows of
// 16 bytes from d on, d_step apart (bytes: on a little-endian core the same
// as 16- or 32-bit lanes), d moved on to the next block's rows, the next
// block. And the operands of such a loop (q0 to q3 and q8 to q15 used).
// clang-format off
#define BOARD_STORE_ROWS(r0, r1, r2, r3, r4, r5, r6, r7) \
    "   mov     %[row], %[d]\n"                          \
    "   vst1.8  {" r0 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r1 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r2 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r3 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r4 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r5 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r6 "}, [%[row]], %[d_step]\n"          \
    "   vst1.8  {" r7 "}, [%[row]], %[d_step]\n"          \
    "   add     %[d], %[d], #16\n"                       \
    "   subs    %[left], %[left], #1\n"                  \
    "   bne     1b\n"
#define BOARD_BLOCK_OPERANDS                                                                                  \
    : [s] "+r"(s), [d] "+r"(d), [left] "+r"(blocks), [row] "=&r"(row)                                         \
    : [s_step] "r"(s_step), [d_step] "r"(d_step)                                                              \
    : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19", "d20", "d21", "d22", "d23", \
      "d24", "d25", "d26", "d27", "d28", "d29", "d30", "d31", "cc", "memory"
// clang-format on

// Copies n words (a multiple of sixteen) to the surface and stores them as
// 5-6-5 on the display in the same pass: sixteen a pass, the loads' planes
// stored back as they came for the copy.
template <bool kRedHigh>
__attribute__((target("fpu=neon"))) void copy_put565_passes(const uint32_t *src, uint32_t *surface, unsigned char *dst,
                                                            size_t n)
{
// clang-format off
#define BOARD_COPY_PUT565(hi0, lo0, hi1, lo1)                                                              \
    asm volatile("1: vld4.8   {d0-d3}, [%[src]]!\n"                                                        \
                 "   vld4.8   {d4-d7}, [%[src]]!\n"                                                        \
                 "   vst4.8   {d0-d3}, [%[surface]]!\n"                                                    \
                 "   vst4.8   {d4-d7}, [%[surface]]!\n"                                                    \
                 "   vshll.u8 q8, " hi0 ", #8\n"                                                           \
                 "   vshll.u8 q9, d1, #8\n"                                                                \
                 "   vshll.u8 q10, " lo0 ", #8\n"                                                          \
                 "   vshll.u8 q11, " hi1 ", #8\n"                                                          \
                 "   vshll.u8 q12, d5, #8\n"                                                               \
                 "   vshll.u8 q13, " lo1 ", #8\n"                                                          \
                 "   vsri.16  q8, q9, #5\n"                                                                \
                 "   vsri.16  q11, q12, #5\n"                                                              \
                 "   vsri.16  q8, q10, #11\n"                                                              \
                 "   vsri.16  q11, q13, #11\n"                                                             \
                 "   subs     %[left], %[left], #16\n"                                                     \
                 "   vst1.16  {d16-d17}, [%[dst]]!\n"                                                      \
                 "   vst1.16  {d22-d23}, [%[dst]]!\n"                                                      \
                 "   bne      1b\n"                                                                        \
                 : [src] "+r"(src), [surface] "+r"(surface), [dst] "+r"(dst), [left] "+r"(n)              \
                 :                                                                                         \
                 : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "d18", "d19", "d20", "d21", \
                   "d22", "d23", "d24", "d25", "d26", "d27", "cc", "memory")
    // clang-format on
    if constexpr (kRedHigh)
        BOARD_COPY_PUT565("d2", "d0", "d6", "d4");
    else
        BOARD_COPY_PUT565("d0", "d2", "d4", "d6");
#undef BOARD_COPY_PUT565
}

template <bool kRedHigh>
__attribute__((target("fpu=neon"))) void copy_put565_neon(const FbLayout &l, const uint32_t *src, uint32_t *surface,
                                                          unsigned char *dst, size_t n)
{
    const size_t whole = n / 16 * 16;
    if (whole > 0)
        copy_put565_passes<kRedHigh>(src, surface, dst, whole);
    copy_put565_plain<kRedHigh>(l, src + whole, surface + whole, dst + 2 * whole, n - whole);
}

// `blocks` blocks of 8x8 pixels turned onto a 5-6-5 display. The rows of a
// block are the surface's, from its first one at s on, `s_step` bytes
// apart: each is converted as it is loaded, the eight are transposed (two
// rounds of swaps of 16- and 32-bit lanes and one of halves), and result j
// goes to the display row d + j * d_step. The next block's rows follow the
// last one's, `s_step` on, and its display rows start 16 bytes on.
template <bool kRedHigh>
__attribute__((target("fpu=neon"))) void turn565_blocks(const uint32_t *s, ptrdiff_t s_step, unsigned char *d,
                                                        ptrdiff_t d_step, size_t blocks)
{
    unsigned char *row = nullptr;
// clang-format off
#define BOARD_TURN_ROW(q, hi, lo) "vld4.8 {d0-d3}, [%[s]], %[s_step]\n" BOARD_PACK565(q, hi, lo)
#define BOARD_TURN565(hi, lo)                                                                                      \
    asm volatile("1: " BOARD_TURN_ROW("q8", hi, lo) BOARD_TURN_ROW("q9", hi, lo) BOARD_TURN_ROW("q10", hi, lo)      \
                 BOARD_TURN_ROW("q11", hi, lo) BOARD_TURN_ROW("q12", hi, lo) BOARD_TURN_ROW("q13", hi, lo)          \
                 BOARD_TURN_ROW("q14", hi, lo) BOARD_TURN_ROW("q15", hi, lo)                                        \
                 "   vtrn.16 q8, q9\n"                                                                              \
                 "   vtrn.16 q10, q11\n"                                                                            \
                 "   vtrn.16 q12, q13\n"                                                                            \
                 "   vtrn.16 q14, q15\n"                                                                            \
                 "   vtrn.32 q8, q10\n"                                                                             \
                 "   vtrn.32 q9, q11\n"                                                                             \
                 "   vtrn.32 q12, q14\n"                                                                            \
                 "   vtrn.32 q13, q15\n"                                                                            \
                 "   vswp    d17, d24\n"                                                                            \
                 "   vswp    d19, d26\n"                                                                            \
                 "   vswp    d21, d28\n"                                                                            \
                 "   vswp    d23, d30\n"                                                                            \
                 BOARD_STORE_ROWS("d16-d17", "d18-d19", "d20-d21", "d22-d23", "d24-d25", "d26-d27", "d28-d29",   \
                                  "d30-d31")                                                                        \
                 BOARD_BLOCK_OPERANDS)
    // clang-format on
    if constexpr (kRedHigh)
        BOARD_TURN565("d2", "d0");
    else
        BOARD_TURN565("d0", "d2");
#undef BOARD_TURN565
#undef BOARD_TURN_ROW
}

// n pixels (a multiple of eight) of a 5-6-5 display row turned by 180: the
// surface's words from src back, the last eight of them first. Each pass
// converts eight, reverses the lanes of each half and stores the halves
// swapped.
template <bool kRedHigh>
__attribute__((target("fpu=neon"))) void reversed565_passes(const uint32_t *src, unsigned char *dst, size_t n)
{
    const ptrdiff_t back = -32;
    src -= 7;
// clang-format off
#define BOARD_REVERSED565(hi, lo)                                                                 \
    asm volatile("1: vld4.8  {d0-d3}, [%[src]], %[back]\n"                                         \
                 BOARD_PACK565("q8", hi, lo)                                                        \
                 "   vrev64.16 q8, q8\n"                                                            \
                 "   subs    %[left], %[left], #8\n"                                                \
                 "   vst1.16 {d17}, [%[dst]]!\n"                                                    \
                 "   vst1.16 {d16}, [%[dst]]!\n"                                                    \
                 "   bne     1b\n"                                                                  \
                 : [src] "+r"(src), [dst] "+r"(dst), [left] "+r"(n)                                 \
                 : [back] "r"(back)                                                                 \
                 : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "d16", "d17", "cc", "memory")
    // clang-format on
    if constexpr (kRedHigh)
        BOARD_REVERSED565("d2", "d0");
    else
        BOARD_REVERSED565("d0", "d2");
#undef BOARD_REVERSED565
}
#undef BOARD_PACK565

// SWAP_RB(q) swaps red and blue in every word of q (XBGR): the 16-bit halves
// of each word are swapped and green put back from the word, the top byte 0.
// q0 holds the mask of the swapped bytes, q1 is scratch.
// clang-format off
#define BOARD_SWAP_RB(q) "vrev32.16 q1, " q "\n vbic.i32 " q ", #0xff000000\n vbit " q ", q1, q0\n"
#define BOARD_NO_SWAP(q) ""
// clang-format on

// `blocks` blocks of 4 surface rows of 8 words turned onto a 32-bit display,
// as turn565_blocks walks them (each block's rows `s_step` bytes apart, its
// eight display rows d + j * d_step, the next block 16 bytes on): each half
// of the block is a 4x4 transpose (one round of 32-bit lane swaps and one of
// halves), red and blue swapped for kSwap.
template <bool kSwap>
__attribute__((target("fpu=neon"))) void turn32_blocks(const uint32_t *s, ptrdiff_t s_step, unsigned char *d,
                                                       ptrdiff_t d_step, size_t blocks)
{
    unsigned char *row = nullptr;
// clang-format off
#define BOARD_TURN32(SWAP)                                                                                          \
    asm volatile("   vmov.i16 q0, #0xff\n"                                                                          \
                 "1: vld1.32 {d16-d19}, [%[s]], %[s_step]\n"                                                        \
                 "   vld1.32 {d20-d23}, [%[s]], %[s_step]\n"                                                        \
                 "   vld1.32 {d24-d27}, [%[s]], %[s_step]\n"                                                        \
                 "   vld1.32 {d28-d31}, [%[s]], %[s_step]\n"                                                        \
                 SWAP("q8") SWAP("q9") SWAP("q10") SWAP("q11") SWAP("q12") SWAP("q13") SWAP("q14") SWAP("q15")      \
                 "   vtrn.32 q8, q10\n"                                                                             \
                 "   vtrn.32 q12, q14\n"                                                                            \
                 "   vtrn.32 q9, q11\n"                                                                             \
                 "   vtrn.32 q13, q15\n"                                                                            \
                 "   vswp    d17, d24\n"                                                                            \
                 "   vswp    d21, d28\n"                                                                            \
                 "   vswp    d19, d26\n"                                                                            \
                 "   vswp    d23, d30\n"                                                                            \
                 BOARD_STORE_ROWS("d16-d17", "d20-d21", "d24-d25", "d28-d29", "d18-d19", "d22-d23", "d26-d27",   \
                                  "d30-d31")                                                                        \
                 BOARD_BLOCK_OPERANDS)
    // clang-format on
    if constexpr (kSwap)
        BOARD_TURN32(BOARD_SWAP_RB);
    else
        BOARD_TURN32(BOARD_NO_SWAP);
#undef BOARD_TURN32
}

// n words (a multiple of eight) of a 32-bit display row turned by 180, as
// reversed565_passes walks them, with red and blue swapped for kSwap.
template <bool kSwap>
__attribute__((target("fpu=neon"))) void reversed32_passes(const uint32_t *src, unsigned char *dst, size_t n)
{
    const ptrdiff_t back = -32;
    src -= 7;
// clang-format off
#define BOARD_REVERSED32(SWAP)                                                  \
    asm volatile("   vmov.i16 q0, #0xff\n"                                      \
                 "1: vld1.32  {d16-d19}, [%[src]], %[back]\n"                   \
                 SWAP("q8") SWAP("q9")                                          \
                 "   vrev64.32 q8, q8\n"                                        \
                 "   vrev64.32 q9, q9\n"                                        \
                 "   subs     %[left], %[left], #8\n"                           \
                 "   vst1.32  {d19}, [%[dst]]!\n"                               \
                 "   vst1.32  {d18}, [%[dst]]!\n"                               \
                 "   vst1.32  {d17}, [%[dst]]!\n"                               \
                 "   vst1.32  {d16}, [%[dst]]!\n"                               \
                 "   bne      1b\n"                                             \
                 : [src] "+r"(src), [dst] "+r"(dst), [left] "+r"(n)             \
                 : [back] "r"(back)                                             \
                 : "d0", "d1", "d2", "d3", "d16", "d17", "d18", "d19", "cc", "memory")
    // clang-format on
    if constexpr (kSwap)
        BOARD_REVERSED32(BOARD_SWAP_RB);
    else
        BOARD_REVERSED32(BOARD_NO_SWAP);
#undef BOARD_REVERSED32
}
#undef BOARD_NO_SWAP
#undef BOARD_SWAP_RB
#undef BOARD_BLOCK_OPERANDS
#undef BOARD_STORE_ROWS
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

// Any layout's row: the copy, then the put of the words just copied (still
// in the cache).
template <RowFn kRow>
void copy_then_put(const FbLayout &l, const uint32_t *src, uint32_t *surface, unsigned char *dst, size_t n)
{
    std::memcpy(surface, src, 4 * n);
    kRow(l, src, dst, n);
}

using TurnFn = void (*)(const uint32_t *, ptrdiff_t, unsigned char *, ptrdiff_t, size_t);
using ReversedFn = void (*)(const uint32_t *, unsigned char *, size_t);

// Display pixels a row routine is given at a time in a turned put.
constexpr int kChunk = 256;
// Surface columns (display rows) turned together: a tile of kBand x kChunk
// words is gathered reading kBand neighbouring words of each surface row,
// then put a display row at a time. The vector blocks are kBand columns wide.
constexpr int kBand = 8;

// The routines for one layout: a row put upright, a row copied to the
// surface and put in one pass, and for the common layouts on a vector unit
// blocks turned by 90 or 270 and rows turned by 180 (null elsewhere).
struct Routines {
    RowFn row;
    FbCopyPutRow copy_put;
    TurnFn turn_blocks = nullptr;
    int block_rows = 0;  // surface rows of one of turn_blocks' blocks
    ReversedFn reversed = nullptr;
};

bool is(const FbLayout &l, int bytes, FbChannel r, FbChannel g, FbChannel b)
{
    return l.bytes == bytes && l.red == r && l.green == g && l.blue == b;
}

template <bool kRedHigh>
Routines routines565()
{
#if defined(BOARD_LAYOUT_NEON)
    if (cpu_vector_units() & kCpuNeon)
        return {row565_neon<kRedHigh>, copy_put565_neon<kRedHigh>, turn565_blocks<kRedHigh>, kBand,
                reversed565_passes<kRedHigh>};
#endif
    return {row565_plain<kRedHigh>, copy_put565_plain<kRedHigh>};
}

// 32-bit words as they are or with red and blue swapped.
template <RowFn kRow, bool kSwap>
Routines routines32()
{
#if defined(BOARD_LAYOUT_NEON)
    if (cpu_vector_units() & kCpuNeon)
        return {kRow, copy_then_put<kRow>, turn32_blocks<kSwap>, 4, reversed32_passes<kSwap>};
#endif
    return {kRow, copy_then_put<kRow>};
}

// The fastest routines that store what row_plain would.
const Routines &routines_for(const FbLayout &l)
{
    static const Routines rgb565 = routines565<true>(), bgr565 = routines565<false>();
    static const Routines copy = routines32<row_copy, false>(), xbgr = routines32<row_xbgr, true>();
    static constexpr Routines rgb888{row888<true>, copy_then_put<row888<true>>},
        bgr888{row888<false>, copy_then_put<row888<false>>}, plain{row_plain, copy_then_put<row_plain>};
    // The words as they are, as the programs store them on a display they
    // draw into directly (a 24-bit depth in 32-bit words is packed instead).
    if (l.bits == 32 && is(l, 4, {16, 8}, {8, 8}, {0, 8}))
        return copy;
    if (is(l, 2, {11, 5}, {5, 6}, {0, 5}))
        return rgb565;
    if (is(l, 2, {0, 5}, {5, 6}, {11, 5}))
        return bgr565;
    if (is(l, 4, {0, 8}, {8, 8}, {16, 8}))
        return xbgr;
    if (is(l, 3, {16, 8}, {8, 8}, {0, 8}))
        return rgb888;
    if (is(l, 3, {0, 8}, {8, 8}, {16, 8}))
        return bgr888;
    return plain;
}

// Where a turned put goes: the display's pixel (px, py) in its memory.
struct Turned {
    const FbSource &src;
    const FbTarget &dst;
    bool clockwise;  // 90, else 270
    unsigned char *at(int px, int py) const
    {
        return dst.pixels + static_cast<size_t>(py) * dst.line + static_cast<size_t>(px) * dst.layout.bytes;
    }
    // The display's column of surface row y and row of surface column x.
    int column(int y) const { return clockwise ? src.h - 1 - y : y; }
    int row(int x) const { return clockwise ? x : src.w - 1 - x; }
    // The first display column of the surface rows [y, y + h).
    int first_column(int y, int h) const { return clockwise ? src.h - (y + h) : y; }
    // Words from the surface row of one display column to the next one's.
    std::ptrdiff_t step() const
    {
        const auto stride = static_cast<std::ptrdiff_t>(src.stride);
        return clockwise ? -stride : stride;
    }
    const uint32_t *word(int x, int y) const { return src.words + static_cast<size_t>(y) * src.stride + x; }
};

// n runs of `band` neighbouring words, `step` words apart, into the columns
// of the tile's rows; kBands is the band when it is known (a whole band is
// then one straight run of loads and stores a surface row), else 0.
template <int kBands>
void gather(const uint32_t *from, std::ptrdiff_t step, int n, int band, uint32_t *tile)
{
    const int width = kBands > 0 ? kBands : band;
    for (int k = 0; k < n; ++k, from += step)
#pragma GCC unroll 8
        for (int j = 0; j < width; ++j)
            tile[j * kChunk + k] = from[j];
}

// The rectangle turned through a tile: any layout, any size.
void put_tiles(const Turned &t, RowFn row, FbRect r)
{
    if (r.empty())
        return;
    std::array<uint32_t, kBand * kChunk> tile;
    const std::ptrdiff_t step = t.step();
    const int first = t.first_column(r.y, r.h);
    for (int x0 = r.x; x0 < r.x + r.w; x0 += kBand) {
        const int band = std::min(kBand, r.x + r.w - x0);
        for (int done = 0; done < r.h; done += kChunk) {
            const int n = std::min(kChunk, r.h - done);
            const uint32_t *from = t.word(x0, t.column(first + done));
            if (band == kBand)
                gather<kBand>(from, step, n, band, tile.data());
            else
                gather<0>(from, step, n, band, tile.data());
            for (int j = 0; j < band; ++j)
                row(t.dst.layout, &tile[static_cast<size_t>(j * kChunk)], t.at(first + done, t.row(x0 + j)),
                    static_cast<size_t>(n));
        }
    }
}

// Turned by 90 or 270: the whole blocks of the rectangle through the
// vector routine where there is one, a band of display rows at a time along
// each row (the display's memory, often write-combined, is written in runs),
// and what is left over through the tile.
void put_turned(const Turned &t, const Routines &routines, FbRect r)
{
    FbRect whole{r.x, r.y, 0, 0};
    if (routines.turn_blocks != nullptr) {
        whole.w = r.w / kBand * kBand;
        whole.h = r.h / routines.block_rows * routines.block_rows;
    }
    if (!whole.empty()) {
        const std::ptrdiff_t step = t.step();
        const std::ptrdiff_t line = static_cast<std::ptrdiff_t>(t.dst.line);
        const int first = t.first_column(whole.y, whole.h);
        for (int x0 = whole.x; x0 < whole.x + whole.w; x0 += kBand)
            routines.turn_blocks(t.word(x0, t.column(first)), step * 4, t.at(first, t.row(x0)),
                                 t.clockwise ? line : -line, static_cast<size_t>(whole.h / routines.block_rows));
    }
    put_tiles(t, routines.row, {r.x + whole.w, r.y, r.w - whole.w, r.h});
    put_tiles(t, routines.row, {r.x, r.y + whole.h, whole.w, r.h - whole.h});
}

// Turned by 180: each display row is a surface row reversed.
void put_reversed(const FbSource &src, const FbTarget &dst, const Routines &routines, FbRect r)
{
    const auto bytes = static_cast<size_t>(dst.layout.bytes);
    const int px0 = src.w - (r.x + r.w);
    const int whole = routines.reversed != nullptr ? r.w / kBand * kBand : 0;
    std::array<uint32_t, kChunk> chunk;
    for (int y = r.y; y < r.y + r.h; ++y) {
        const uint32_t *last = src.words + static_cast<size_t>(y) * src.stride + (r.x + r.w - 1);
        unsigned char *out =
            dst.pixels + static_cast<size_t>(src.h - 1 - y) * dst.line + static_cast<size_t>(px0) * bytes;
        if (whole > 0)
            routines.reversed(last, out, static_cast<size_t>(whole));
        for (int done = whole; done < r.w; done += kChunk) {
            const int n = std::min(kChunk, r.w - done);
            std::reverse_copy(last - done - (n - 1), last - done + 1, chunk.begin());
            routines.row(dst.layout, chunk.data(), out + static_cast<size_t>(done) * bytes, static_cast<size_t>(n));
        }
    }
}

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
    const Routines &routines = routines_for(dst.layout);
    if (rotation == 90 || rotation == 270) {
        put_turned({src, dst, rotation == 90}, routines, r);
        return;
    }
    if (rotation == 180) {
        put_reversed(src, dst, routines, r);
        return;
    }
    const auto bytes = static_cast<size_t>(dst.layout.bytes);
    for (int y = r.y; y < r.y + r.h; ++y)
        routines.row(dst.layout, src.words + static_cast<size_t>(y) * src.stride + r.x,
                     dst.pixels + static_cast<size_t>(y) * dst.line + static_cast<size_t>(r.x) * bytes,
                     static_cast<size_t>(r.w));
}

FbCopyPutRow fb_layout_copy_put(const FbLayout &layout)
{
    return routines_for(layout).copy_put;
}
