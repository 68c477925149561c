// The row routines under pictures and fills, in one version per CPU level:
// the plain versions every CPU runs, and vector versions for CPUs with the
// unit they need. The library picks one set once, when it is loaded (not part
// of the library's interface).
#pragma once

#include <cstddef>
#include <cstdint>

// Vector units the fast versions use, as bits of a CPU's description.
constexpr unsigned kCpuSsse3 = 1u << 0;  // x86 byte shuffle
constexpr unsigned kCpuNeon = 1u << 1;  // ARMv7 Advanced SIMD

// The units of this CPU that a version here can use: from the kernel's
// hardware capability word on ARM, from cpuid on x86; 0 elsewhere.
unsigned cpu_vector_units();

struct PixelRows {
    const char *name;  // "words", "ssse3" or "neon"
    // w pixels of blue, green, red bytes to opaque pixel words.
    void (*row24)(const unsigned char *src, uint32_t *dst, size_t w);
    // `rows` such rows, their sources `stride` bytes apart (negative for a
    // picture stored bottom up), written one after another: a picture in one
    // call, without one a row.
    void (*picture24)(const unsigned char *src, ptrdiff_t stride, uint32_t *dst, size_t w, size_t rows);
    // w pixels of blue, green, red, alpha bytes to pixel words.
    void (*row32)(const unsigned char *src, uint32_t *dst, size_t w);
    // n copies of one pixel word.
    void (*fill)(uint32_t *dst, size_t n, uint32_t color);
};

// The fastest set that needs no unit outside `units` (the plain set for 0).
const PixelRows &pixel_rows_for(unsigned units);
// The set chosen for this CPU, pixel_rows_for(cpu_vector_units()).
const PixelRows &pixel_rows();

// bmp_decode through the given row routines.
uint32_t *bmp_decode_with(const PixelRows &rows, const unsigned char *data, size_t size, int *width, int *height,
                          int *bpp, const char **reason);
