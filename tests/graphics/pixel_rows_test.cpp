// The versions of the row routines under pictures and fills: which one the
// library picks for the CPU, and that each one writes exactly the words of a
// plain per-pixel loop, no more.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "row_sets.h"

#if defined(__arm__) && defined(__ARM_FP)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

namespace {

constexpr uint32_t kGuard = 0x5A17C3E1u;
// Words before and after a run, so that a store outside it shows.
constexpr size_t kMargin = 20;

// A buffer of guard words with a run of n words starting `skew` words into it
// (skews 0 to 3 put the run at every 4-byte position of a 16-byte block).
struct Guarded {
    Guarded(size_t n, size_t skew) : words(2 * kMargin + n + skew, kGuard), at(kMargin + skew), n(n) { }
    uint32_t *run() { return words.data() + at; }
    // Every word outside the run still holds the guard.
    bool untouched_outside() const
    {
        for (size_t i = 0; i < words.size(); ++i)
            if ((i < at || i >= at + n) && words[i] != kGuard)
                return false;
        return true;
    }
    std::vector<uint32_t> words;
    size_t at, n;
};

}  // namespace

TEST(PixelRows, TheCpusOwnVectorUnitIsChosen)
{
#if defined(__arm__) && defined(__ARM_FP)
    const bool neon = (getauxval(AT_HWCAP) & HWCAP_NEON) != 0;
    EXPECT_STREQ(pixel_rows().name, neon ? "neon" : "words");
    EXPECT_STREQ(pixel_rows_for(kCpuNeon).name, "neon");
    EXPECT_STREQ(pixel_rows_for(kCpuSsse3).name, "words");
#elif defined(__arm__)
    // armel, soft float: GCC has no NEON intrinsics for that ABI, so the
    // build has the word path alone, even where the CPU reports NEON.
    EXPECT_EQ(cpu_vector_units(), 0u);
    EXPECT_STREQ(pixel_rows().name, "words");
    EXPECT_STREQ(pixel_rows_for(kCpuNeon).name, "words");
    EXPECT_STREQ(pixel_rows_for(kCpuSsse3).name, "words");
#elif defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    EXPECT_STREQ(pixel_rows().name, __builtin_cpu_supports("ssse3") ? "ssse3" : "words");
    EXPECT_STREQ(pixel_rows_for(kCpuSsse3).name, "ssse3");
    EXPECT_STREQ(pixel_rows_for(kCpuNeon).name, "words");
#endif
    EXPECT_STREQ(pixel_rows_for(0).name, "words");
    EXPECT_EQ(&pixel_rows(), &pixel_rows_for(cpu_vector_units()));
}

TEST(PixelRows, EveryVersionWritesExactlyThePlainWords)
{
    const std::vector<const PixelRows *> sets = runnable_row_sets();
    ASSERT_FALSE(sets.empty());
    for (const PixelRows *rows : sets)
        for (size_t n = 1; n <= 70; ++n)
            for (size_t skew = 0; skew < 4; ++skew) {
                SCOPED_TRACE(testing::Message() << rows->name << ", " << n << " words at +" << skew);
                // Sources of exactly the row's bytes, so a read past the end
                // is caught by the sanitizer.
                std::vector<unsigned char> src24(3 * n), src32(4 * n);
                for (size_t i = 0; i < src24.size(); ++i)
                    src24[i] = static_cast<unsigned char>(i * 13 + n);
                for (size_t i = 0; i < src32.size(); ++i)
                    src32[i] = static_cast<unsigned char>(i * 11 + skew);
                std::vector<uint32_t> want24, want32;
                for (size_t c = 0; c < n; ++c) {
                    const unsigned char *p = &src24[3 * c], *q = &src32[4 * c];
                    want24.push_back(0xFF000000u | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0]);
                    want32.push_back(uint32_t(q[3]) << 24 | uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0]);
                }

                Guarded out24(n, skew), out32(n, skew);
                rows->row24(src24.data(), out24.run(), n);
                rows->row32(src32.data(), out32.run(), n);
                EXPECT_TRUE(std::equal(want24.begin(), want24.end(), out24.run()));
                EXPECT_TRUE(std::equal(want32.begin(), want32.end(), out32.run()));
                EXPECT_TRUE(out24.untouched_outside());
                EXPECT_TRUE(out32.untouched_outside());

                // Colours whose four bytes differ, the ones fills hand over.
                for (uint32_t color : {0x001C1C1Eu, 0x80FF0001u}) {
                    Guarded fill(n, skew);
                    rows->fill(fill.run(), n, color);
                    EXPECT_EQ(std::count(fill.run(), fill.run() + n, color), std::ptrdiff_t(n)) << std::hex << color;
                    EXPECT_TRUE(fill.untouched_outside());
                }
            }
}
