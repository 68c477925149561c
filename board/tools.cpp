// Shape drawing: integer circles, rectangles, crosses and lines plotted point by
// point through fb_put, which drops whatever falls off the screen.
#include <cstdlib>

#include "device.h"
#include "tools.h"

namespace {

void span(int y, int x0, int x1, uint32_t color)
{
    for (int x = x0; x <= x1; ++x)
        fb_put(x, y, color);
}

// Walks one octant of the midpoint circle, handing each (x, y) to plot.
template <typename Plot>
void midpoint(int r, Plot plot)
{
    if (r < 0)
        return;
    int x = r, y = 0, d = 1 - r;
    while (x >= y) {
        plot(x, y);
        if (d < 0) {
            d += 2 * y + 3;
        } else {
            d += 2 * (y - x) + 5;
            --x;
        }
        ++y;
    }
}

}  // namespace

void draw_circle(int cx, int cy, int r, uint32_t color)
{
    midpoint(r, [&](int x, int y) {
        fb_put(cx + y, cy + x, color);
        fb_put(cx + x, cy + y, color);
        fb_put(cx - y, cy + x, color);
        fb_put(cx - x, cy + y, color);
        fb_put(cx + y, cy - x, color);
        fb_put(cx + x, cy - y, color);
        fb_put(cx - y, cy - x, color);
        fb_put(cx - x, cy - y, color);
    });
}

void draw_circle_fill(int cx, int cy, int r, uint32_t color)
{
    midpoint(r, [&](int x, int y) {
        span(cy - x, cx - y, cx + y, color);
        span(cy - y, cx - x, cx + x, color);
        span(cy + x, cx - y, cx + y, color);
        span(cy + y, cx - x, cx + x, color);
    });
}

void draw_rect(int x, int y, int w, int h, uint32_t color)
{
    if (w > 0)
        for (int i = x; i < x + w; ++i) {
            fb_put(i, y, color);
            fb_put(i, y + h - 1, color);
        }
    if (h > 0)
        for (int j = y; j < y + h; ++j) {
            fb_put(x, j, color);
            fb_put(x + w - 1, j, color);
        }
}

void draw_rect_fill(int x, int y, int w, int h, uint32_t color) { fb_fill(x, y, w, h, color); }

void draw_cross(int cx, int cy, int s, uint32_t color)
{
    for (int i = cx - s; i <= cx + s; ++i)
        fb_put(i, cy, color);
    for (int j = cy - s; j <= cy + s; ++j)
        fb_put(cx, j, color);
}

void draw_line(int x0, int y0, int x1, int y1, uint32_t color)
{
    const int dx = std::abs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const int dy = -std::abs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    int e = dx + dy;
    int x = x0, y = y0;
    for (;;) {
        fb_put(x, y, color);
        if (x == x1 && y == y1)
            return;
        const int e2 = 2 * e;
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
