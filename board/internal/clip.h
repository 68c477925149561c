// Drawing with 64-bit coordinates for the library's own shape, text and
// button code (not part of the library's interface). Sums and products of int
// arguments can leave int's range, so they are carried as long long; routines
// that walk pixels walk only the part of their range that can reach the
// screen, so a huge or far-off shape costs no more than what it can paint.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

// fb_put, fb_fill and fb_fill_rounded for any coordinates: the same pixels as
// the int versions would paint with exact arithmetic.
void fb_put_wide(long long x, long long y, uint32_t color);
void fb_fill_wide(long long x, long long y, long long w, long long h, uint32_t color);
void fb_fill_rounded_wide(long long x, long long y, long long w, long long h, long long radius, uint32_t color);
// show_string with its position in 64 bits.
void show_string_wide(const unsigned char *font, int gw, int gh, const char *text, long long x, long long y, int dw,
                      int dh, uint32_t color);

// A closed range of steps; empty when lo > hi.
struct StepRange {
    long long lo;
    long long hi;
};

// The steps t in [0, last] for which base + sign * t (sign +1 or -1) lies in
// [0, limit): the only steps along a row or column that can reach the screen.
constexpr StepRange steps_within(long long base, int sign, long long limit, long long last)
{
    const long long lo = sign > 0 ? -base : base - limit + 1;
    const long long hi = sign > 0 ? limit - 1 - base : base;
    return {std::max(lo, 0LL), std::min(hi, last)};
}

// floor(sqrt(n)); the double estimate is corrected to the exact root.
inline uint64_t isqrt_u64(uint64_t n)
{
    // Below 2^32 (the shapes on a screen) the conversions and the checks stay
    // in 32-bit registers: a 64-bit integer to or from a double is a library
    // call on 32-bit ARM.
    if (n <= UINT32_MAX) {
        const auto n32 = static_cast<uint32_t>(n);
        auto s = static_cast<uint32_t>(std::sqrt(static_cast<double>(n32)));
        while (s > 0 && uint64_t(s) * s > n32)
            --s;
        while (uint64_t(s + 1) * (s + 1) <= n32)
            ++s;
        return s;
    }
    auto s = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    while (s > 0 && (s > UINT32_MAX || s * s > n))
        --s;
    while (s < UINT32_MAX && (s + 1) * (s + 1) <= n)
        ++s;
    return s;
}

// floor(sqrt(r^2 - i^2)) for the corner rows i = first, first + 1, ... of a
// rounded shape whose radius is below 2^16 (its squares fit 32 bits): one
// root at the start, then each next row's root is carried from the last,
// which is never smaller. Where the root falls by more than a few steps (a
// far part of a huge corner) it is taken afresh.
class CornerRoots {
public:
    CornerRoots(uint32_t r, uint32_t first)
          : i_(first), n_(r * r - first * first), s_(static_cast<uint32_t>(isqrt_u64(n_)))
    { }
    uint32_t root() const { return s_; }
    void next()
    {
        n_ -= 2 * i_ + 1;
        ++i_;
        for (int k = 0; s_ * s_ > n_; ++k) {
            if (k == 3) {
                s_ = static_cast<uint32_t>(isqrt_u64(n_));
                break;
            }
            --s_;
        }
    }

private:
    uint32_t i_, n_, s_;
};
