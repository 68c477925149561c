// Shape drawing: integer circles, rectangles, crosses and lines plotted point by
// point, dropping whatever falls off the screen. Coordinates are carried in 64
// bits, and each routine walks only the steps that can reach the screen, so a
// huge or far-off shape costs no more than the pixels it can paint.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "clip.h"
#include "fb_surface.h"
#include "device.h"
#include "tools.h"

namespace {

using Wide = long long;

Wide screen_w()
{
    return fb_get_w();
}
Wide screen_h()
{
    return fb_get_h();
}

// The visible part of row y from column x0 to x1 inclusive.
void span(Wide y, Wide x0, Wide x1, uint32_t color)
{
    if (y < 0 || y >= screen_h())
        return;
    for (Wide x = std::max(x0, 0LL); x <= std::min(x1, screen_w() - 1); ++x)
        fb_put_wide(x, y, color);
}

// The visible part of column x from row y0 to y1 inclusive.
void column(Wide x, Wide y0, Wide y1, uint32_t color)
{
    if (x < 0 || x >= screen_w())
        return;
    for (Wide y = std::max(y0, 0LL); y <= std::min(y1, screen_h() - 1); ++y)
        fb_put_wide(x, y, color);
}

uint64_t square(Wide v)
{
    return static_cast<uint64_t>(v) * static_cast<uint64_t>(v);
}

// The x of the midpoint circle walk of radius r >= 1 at step y, or -1 past its
// end. The walk's decision value before a step is (y + 1)^2 + x(x - 1) - r^2,
// and it keeps x while that is negative, so its x is always the largest one
// with x(x - 1) < r^2 - y^2: the walk can be entered at any step.
Wide circle_x(Wide r, Wide y)
{
    if (y >= r)
        return -1;
    const uint64_t room = square(r) - square(y);
    const uint64_t s = isqrt_u64(room);
    return static_cast<Wide>(s * s + s < room ? s + 1 : s);
}

// Half the width of the filled disc of radius r >= 1 on the row t rows from
// the centre, or -1 where the row is empty. The walk's spans cover exactly the
// points whose larger offset u and smaller v have u(u - 1) + v^2 < r^2.
Wide disc_half_width(Wide r, Wide t)
{
    const Wide outer = circle_x(r, t);
    if (outer >= t)
        return outer;
    const uint64_t used = square(t) - static_cast<uint64_t>(t);
    if (used >= square(r))
        return -1;
    return static_cast<Wide>(isqrt_u64(square(r) - used - 1));
}

// Step `along` of Bresenham's walk from (0, 0) to (major, minor), 0 <= minor <=
// major: its other coordinate. The walk advances along the major axis every
// step and rounds across it, halves going up: (2 minor along + major) /
// (2 major). The product minor * along fits 64 bits; the rest is a remainder test.
Wide bresenham_across(Wide along, Wide minor, Wide major)
{
    if (major == 0)
        return 0;
    const uint64_t product = static_cast<uint64_t>(minor) * static_cast<uint64_t>(along);
    const uint64_t q = product / static_cast<uint64_t>(major), rem = product % static_cast<uint64_t>(major);
    return static_cast<Wide>(q + (2 * rem >= static_cast<uint64_t>(major) ? 1 : 0));
}

}  // namespace

void draw_circle(int cx, int cy, int r, uint32_t color)
{
    const FbDrawCall call;
    if (r < 0)
        return;
    if (r == 0) {
        fb_put(cx, cy, color);
        return;
    }
    const auto plot = [&](Wide x, Wide y) {
        fb_put_wide(cx + y, cy + x, color);
        fb_put_wide(cx + x, cy + y, color);
        fb_put_wide(cx - y, cy + x, color);
        fb_put_wide(cx - x, cy + y, color);
        fb_put_wide(cx + y, cy - x, color);
        fb_put_wide(cx + x, cy - y, color);
        fb_put_wide(cx - y, cy - x, color);
        fb_put_wide(cx - x, cy - y, color);
    };
    // Every point has cx + y, cx - y, cy + y or cy - y as one of its
    // coordinates, so only the steps y that bring one of these onto the screen
    // can paint. Where the ranges overlap, steps are walked twice, to no effect.
    const StepRange parts[] = {steps_within(cx, 1, screen_w(), r), steps_within(cx, -1, screen_w(), r),
                               steps_within(cy, 1, screen_h(), r), steps_within(cy, -1, screen_h(), r)};
    for (const StepRange &part : parts) {
        Wide y = part.lo, x = circle_x(r, y);
        if (x < y)
            continue;
        Wide d = static_cast<Wide>(square(y + 1) + square(x) - static_cast<uint64_t>(x) - square(r));
        for (; y <= part.hi && x >= y; ++y) {
            plot(x, y);
            if (d < 0) {
                d += 2 * y + 3;
            } else {
                d += 2 * (y - x) + 5;
                --x;
            }
        }
    }
}

void draw_circle_fill(int cx, int cy, int r, uint32_t color)
{
    const FbDrawCall call;
    if (r < 0)
        return;
    // The union of the walk's spans is one run on each row, so each row on
    // screen is drawn once, as its run.
    for (Wide y = std::max(Wide(cy) - r, 0LL); y <= std::min(Wide(cy) + r, screen_h() - 1); ++y) {
        const Wide t = std::abs(y - cy);
        const Wide half = r == 0 ? 0 : disc_half_width(r, t);
        if (half >= 0)
            span(y, cx - half, cx + half, color);
    }
}

void draw_rect(int x, int y, int w, int h, uint32_t color)
{
    const FbDrawCall call;
    const Wide right = Wide(x) + w - 1, bottom = Wide(y) + h - 1;
    if (w > 0) {
        span(y, x, right, color);
        span(bottom, x, right, color);
    }
    if (h > 0) {
        column(x, y, bottom, color);
        column(right, y, bottom, color);
    }
}

void draw_rect_fill(int x, int y, int w, int h, uint32_t color)
{
    const FbDrawCall call;
    fb_fill(x, y, w, h, color);
}

void draw_cross(int cx, int cy, int s, uint32_t color)
{
    const FbDrawCall call;
    span(cy, Wide(cx) - s, Wide(cx) + s, color);
    column(cx, Wide(cy) - s, Wide(cy) + s, color);
}

void draw_line(int x0, int y0, int x1, int y1, uint32_t color)
{
    const FbDrawCall call;
    const Wide dx = std::abs(Wide(x1) - x0), sx = x0 < x1 ? 1 : -1;
    const Wide dy = -std::abs(Wide(y1) - y0), sy = y0 < y1 ? 1 : -1;
    // The walk takes one step along its major axis each time, so it is
    // entered at its first step whose major coordinate is on screen and left
    // after its last: at most a screen's width or height of steps.
    const bool x_major = dx >= -dy;
    const StepRange steps =
        x_major ? steps_within(x0, int(sx), screen_w(), dx) : steps_within(y0, int(sy), screen_h(), -dy);
    if (steps.lo > steps.hi)
        return;
    const Wide across = x_major ? bresenham_across(steps.lo, -dy, dx) : bresenham_across(steps.lo, dx, -dy);
    const Wide i = x_major ? steps.lo : across, j = x_major ? across : steps.lo;
    // The error after i steps in x and j in y is dx (j + 1) + dy (i + 1); it
    // is small, but its two products need not fit, so they wrap in unsigned.
    Wide e = static_cast<Wide>(static_cast<uint64_t>(dx) * static_cast<uint64_t>(j + 1) -
                               static_cast<uint64_t>(-dy) * static_cast<uint64_t>(i + 1));
    Wide x = x0 + sx * i, y = y0 + sy * j;
    for (Wide left = steps.hi - steps.lo;; --left) {
        fb_put_wide(x, y, color);
        if (left == 0)
            return;
        const Wide e2 = 2 * e;
        if (e2 >= dy) {
            e += dy;
            x += sx;
        }
        if (e2 <= dx) {
            e += dx;
            y += sy;
        }
    }
}
