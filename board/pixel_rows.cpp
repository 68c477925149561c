// Row routines for pictures and fills. The binary is built for each
// architecture's baseline (the board's armhf build assumes no NEON), so the
// vector versions are compiled for their unit in those functions alone and
// run only where the CPU reports the unit.
#include "pixel_rows.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <cwchar>

#if defined(__x86_64__) || defined(__i386__)
#define BOARD_ROWS_X86 1
#endif
// GCC's arm_neon.h switches its own declarations to NEON, so they can be used
// in a function compiled for NEON while the rest of the file is not (clang's
// wants NEON for the whole file).
#if defined(__arm__) && defined(__ARM_FP) && defined(__ARMEL__) && !defined(__clang__)
#include <arm_neon.h>
#include <asm/hwcap.h>
#include <sys/auxv.h>
#define BOARD_ROWS_NEON 1
#endif

namespace {

constexpr uint32_t kOpaque = 0xFF000000u;
constexpr bool kLittleEndian = std::endian::native == std::endian::little;

// ---- Plain versions ----------------------------------------------------------

// Blue, green, red, alpha bytes are already the pixel word in little-endian
// memory, so a row is one block copy there.
void row32_copy(const unsigned char *src, uint32_t *dst, size_t w)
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
// bytes past its pair, so at least one pixel must follow a pass (c + 9, not
// c + 8). Such a load past the row shows in no pixel; the sanitizer build
// (make test SANITIZE=1) catches it in
// PixelRows.EveryVersionWritesExactlyThePlainWords, whose rows end where
// their bytes do. Returns the number of pixels converted.
size_t convert_pairs24(const unsigned char *src, uint32_t *dst, size_t w)
{
    size_t c = 0;
    for (; c + 9 <= w; c += 8, src += 24) {
        const uint64_t p[4] = {pixel_pair24(src), pixel_pair24(src + 6), pixel_pair24(src + 12),
                               pixel_pair24(src + 18)};
        std::memcpy(dst + c, p, sizeof p);
    }
    return c;
}

size_t no_bulk(const unsigned char *, uint32_t *, size_t)
{
    return 0;
}

// A 24-bit row: the first pixels by a vector version where there is one
// (bulk returns how many it converted), the rest by pairs in little-endian
// memory, then one pixel at a time.
template <size_t (*bulk)(const unsigned char *, uint32_t *, size_t)>
void row24(const unsigned char *src, uint32_t *dst, size_t w)
{
    size_t c = 0;
    if constexpr (kLittleEndian) {
        c = bulk(src, dst, w);
        if (c < w)
            c += convert_pairs24(src + 3 * c, dst + c, w - c);
    }
    for (; c < w; ++c)
        dst[c] = pixel24(src + 3 * c);
}

// A 24-bit picture a row at a time through its row routine.
template <void (*row)(const unsigned char *, uint32_t *, size_t)>
void picture24(const unsigned char *src, ptrdiff_t stride, uint32_t *dst, size_t w, size_t rows)
{
    for (size_t r = 0; r < rows; ++r)
        row(src + static_cast<ptrdiff_t>(r) * stride, dst + r * w, w);
}

#if defined(BOARD_ROWS_X86)
// Where wchar_t is a 32-bit unit the C library's wide fill does it with its
// widest stores (a plain word loop stores four bytes at a time).
void fill_plain(uint32_t *dst, size_t n, uint32_t color)
{
    if constexpr (sizeof(wchar_t) == sizeof(uint32_t) && alignof(wchar_t) <= alignof(uint32_t))
        std::wmemset(reinterpret_cast<wchar_t *>(dst), std::bit_cast<wchar_t>(color), n);
    else
        std::fill_n(dst, n, color);
}
#else
// Two words per 8-byte store, four stores a pass, from the first 8-byte
// boundary: the C library's generic wide fill, which ARM gets, stores one
// word at a time.
void fill_plain(uint32_t *dst, size_t n, uint32_t color)
{
    using word_pair = uint64_t __attribute__((may_alias));
    if (n > 0 && reinterpret_cast<uintptr_t>(dst) % alignof(word_pair) != 0) {
        *dst++ = color;
        --n;
    }
    const uint64_t pair = uint64_t(color) << 32 | color;
    auto *p = reinterpret_cast<word_pair *>(dst);
    for (word_pair *end = p + n / 8 * 4; p != end; p += 4) {
        p[0] = pair;
        p[1] = pair;
        p[2] = pair;
        p[3] = pair;
    }
    std::fill_n(reinterpret_cast<uint32_t *>(p), n % 8, color);
}
#endif

constexpr PixelRows kWordRows{"words", row24<no_bulk>, picture24<row24<no_bulk>>, row32_copy, fill_plain};

// ---- x86: SSSE3 --------------------------------------------------------------

#if defined(BOARD_ROWS_X86)
using v16u8 = unsigned char __attribute__((vector_size(16)));

// Sixteen pixels a pass: each 16-byte load holds four pixels, and one byte
// shuffle (pshufb) spreads them to four words whose top bytes are then set
// opaque. The last load starts 4 bytes early so that no load passes the 48
// bytes of the pass. Returns the number of pixels converted.
__attribute__((target("ssse3"))) size_t shuffle_ssse3(const unsigned char *src, uint32_t *dst, size_t w)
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

constexpr PixelRows kSsse3Rows{"ssse3", row24<shuffle_ssse3>, picture24<row24<shuffle_ssse3>>, row32_copy, fill_plain};
#endif

// ---- ARM: NEON ---------------------------------------------------------------

#if defined(BOARD_ROWS_NEON)
// Sixteen pixels a pass: one de-interleaving load splits 48 bytes into their
// blue, green and red planes, and one interleaving store writes them back
// with an opaque alpha plane as sixteen pixel words. Written out because
// GCC, given the same intrinsics, copies the planes between registers around
// every load and store: here the load fills q0 to q2 and the store takes q0
// to q3 as they stand, six instructions a pass.
__attribute__((target("fpu=neon"))) void passes_neon(const unsigned char *src, uint32_t *dst, size_t n)
{
    asm volatile("   vmov.i8 q3, #0xff\n"
                 "1: vld3.8  {d0, d2, d4}, [%[src]]!\n"
                 "   vld3.8  {d1, d3, d5}, [%[src]]!\n"
                 "   subs    %[left], %[left], #16\n"
                 "   vst4.8  {d0, d2, d4, d6}, [%[dst]]!\n"
                 "   vst4.8  {d1, d3, d5, d7}, [%[dst]]!\n"
                 "   bne     1b\n"
                 : [src] "+r"(src), [dst] "+r"(dst), [left] "+r"(n)
                 :
                 : "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "cc", "memory");
}

// A row of at least sixteen pixels in passes of sixteen, the last of them
// moved back to end with the row: it converts again a few pixels the pass
// before it did, to the same words, in place of a scalar tail (a 100-pixel
// icon row had four). Returns the number of pixels converted.
__attribute__((target("fpu=neon"))) size_t planes_neon(const unsigned char *src, uint32_t *dst, size_t w)
{
    const size_t n = w / 16 * 16;
    if (n == 0)
        return 0;
    passes_neon(src, dst, n);
    if (n < w)
        passes_neon(src + 3 * (w - 16), dst + (w - 16), 16);
    return w;
}

// A picture whose rows have at least sixteen pixels, each row as
// planes_neon converts it, in one loop over all rows: the passes of a row,
// then (when its width is not a multiple of sixteen) the one pass moved back
// to end with it, then the next row. A 100-pixel icon row is six passes and
// one moved back, with no call a row.
__attribute__((target("fpu=neon"))) void picture24_neon(const unsigned char *src, ptrdiff_t stride, uint32_t *dst,
                                                        size_t w, size_t rows)
{
    if (rows == 0)
        return;
    if (w < 16) {
        picture24<row24<planes_neon>>(src, stride, dst, w, rows);
        return;
    }
    const size_t passes = w / 16 * 16;
    // The pixels the last pass of a row moves back by so as to end with the
    // row: 0 when the passes already do.
    const size_t back = passes < w ? passes + 16 - w : 0;
    asm volatile(
        "   vmov.i8 q3, #0xff\n"
        "1: mov     r0, %[src]\n"
        "   mov     r1, %[dst]\n"
        "   mov     r2, %[passes]\n"
        "2: vld3.8  {d0, d2, d4}, [r0]!\n"
        "   vld3.8  {d1, d3, d5}, [r0]!\n"
        "   subs    r2, r2, #16\n"
        "   vst4.8  {d0, d2, d4, d6}, [r1]!\n"
        "   vst4.8  {d1, d3, d5, d7}, [r1]!\n"
        "   bne     2b\n"
        "   cmp     %[back3], #0\n"
        "   beq     3f\n"
        "   sub     r0, r0, %[back3]\n"
        "   sub     r1, r1, %[back4]\n"
        "   vld3.8  {d0, d2, d4}, [r0]!\n"
        "   vld3.8  {d1, d3, d5}, [r0]\n"
        "   vst4.8  {d0, d2, d4, d6}, [r1]!\n"
        "   vst4.8  {d1, d3, d5, d7}, [r1]\n"
        "3: add     %[src], %[src], %[stride]\n"
        "   add     %[dst], %[dst], %[line]\n"
        "   subs    %[rows], %[rows], #1\n"
        "   bne     1b\n"
        : [src] "+r"(src), [dst] "+r"(dst), [rows] "+r"(rows)
        : [passes] "r"(passes), [back3] "r"(3 * back), [back4] "r"(4 * back), [stride] "r"(stride), [line] "r"(4 * w)
        : "r0", "r1", "r2", "d0", "d1", "d2", "d3", "d4", "d5", "d6", "d7", "cc", "memory");
}

// Sixty-four bytes a pass in four 16-byte stores.
__attribute__((target("fpu=neon"))) void fill_neon(uint32_t *dst, size_t n, uint32_t color)
{
    const uint32x4_t v = vdupq_n_u32(color);
    for (uint32_t *end = dst + n / 16 * 16; dst != end; dst += 16) {
        vst1q_u32(dst, v);
        vst1q_u32(dst + 4, v);
        vst1q_u32(dst + 8, v);
        vst1q_u32(dst + 12, v);
    }
    std::fill_n(dst, n % 16, color);
}

constexpr PixelRows kNeonRows{"neon", row24<planes_neon>, picture24_neon, row32_copy, fill_neon};
#endif

// Chosen at load time, before any drawing. A caller in another file's static
// initialiser may come first and finds it still null.
const PixelRows *g_chosen = &pixel_rows_for(cpu_vector_units());

}  // namespace

unsigned cpu_vector_units()
{
#if defined(BOARD_ROWS_X86) && defined(__GNUC__)
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") ? kCpuSsse3 : 0;
#elif defined(BOARD_ROWS_NEON)
    return (getauxval(AT_HWCAP) & HWCAP_NEON) ? kCpuNeon : 0;
#else
    return 0;
#endif
}

const PixelRows &pixel_rows_for([[maybe_unused]] unsigned units)
{
#if defined(BOARD_ROWS_NEON)
    if (units & kCpuNeon)
        return kNeonRows;
#endif
#if defined(BOARD_ROWS_X86)
    if (units & kCpuSsse3)
        return kSsse3Rows;
#endif
    return kWordRows;
}

const PixelRows &pixel_rows()
{
    return g_chosen ? *g_chosen : pixel_rows_for(cpu_vector_units());
}
