// The button widget: initialisers, drawing as a bitmap, a rounded or a square
// box with a two-pixel border, the label in the 16x16 font, the learned
// marker, and the hit test.
#include <cstring>

#include "button.h"
#include "device.h"

namespace {

constexpr int kMaxGlyph = 22;
constexpr int kLabelMargin = 8;
constexpr int kMarkerRadius = 4;
constexpr uint32_t kMarkerColor = 0x00FF00;

void draw_background(const Button *b, int left, int top, int w, int h)
{
    if (b->bitmap) {
        show_bmp(b->bitmap, b->bitmap_w, b->bitmap_h, b->cx - b->bitmap_w / 2, b->cy - b->bitmap_h / 2);
        return;
    }
    if (b->radius > 0) {
        if (!b->filled)
            return;
        fb_fill_rounded(left, top, w, h, b->radius, b->border_color);
        if (b->fill_color != b->border_color)
            fb_fill_rounded(left + 2, top + 2, w - 4, h - 4, b->radius > 2 ? b->radius - 2 : 0, b->fill_color);
        return;
    }
    if (b->filled)
        fb_fill(left, top, w, h, b->fill_color);
    for (int i = 0; i < 2; ++i) {
        fb_fill(left + i, top + i, w - 2 * i, 1, b->border_color);
        fb_fill(left + i, top + h - 1 - i, w - 2 * i, 1, b->border_color);
        fb_fill(left + i, top + i, 1, h - 2 * i, b->border_color);
        fb_fill(left + w - 1 - i, top + i, 1, h - 2 * i, b->border_color);
    }
}

void draw_label(const Button *b, int w, int h)
{
    if (!b->label || !*b->label)
        return;
    const long long n = static_cast<long long>(std::strlen(b->label));
    long long s = h - 6 < kMaxGlyph ? h - 6 : kMaxGlyph;
    if (s * n > w - kLabelMargin)
        s = (w - kLabelMargin) / n;
    if (s <= 0)
        return;
    const int cell = static_cast<int>(s);
    const long long t = s * n;
    show_string(font_16x16, 16, 16, b->label, static_cast<int>(b->cx - t / 2), b->cy - cell / 2, cell, cell,
                b->label_color);
}

void draw_marker(int right, int top)
{
    const int mx = right - 10, my = top + 8;
    for (int py = my - kMarkerRadius; py <= my + kMarkerRadius; ++py)
        for (int px = mx - kMarkerRadius; px <= mx + kMarkerRadius; ++px)
            if ((px - mx) * (px - mx) + (py - my) * (py - my) <= kMarkerRadius * kMarkerRadius)
                fb_put(px, py, kMarkerColor);
}

}  // namespace

void button_init(Button *b, int cx, int cy, int width, int height, uint32_t fill, uint32_t border)
{
    button_init_rounded(b, cx, cy, width, height, fill, border, 0);
}

void button_init_rounded(Button *b, int cx, int cy, int width, int height, uint32_t fill, uint32_t border,
                         int radius)
{
    *b = Button{};
    b->cx = cx;
    b->cy = cy;
    b->half_w = width / 2;
    b->half_h = height / 2;
    b->fill_color = fill;
    b->border_color = border;
    b->visible = 1;
    b->learned = 0;
    b->filled = 1;
    b->radius = radius;
}

void button_draw(const Button *b)
{
    if (!b->visible)
        return;
    const int left = b->cx - b->half_w, top = b->cy - b->half_h;
    const int w = 2 * b->half_w, h = 2 * b->half_h;
    draw_background(b, left, top, w, h);
    draw_label(b, w, h);
    if (b->learned)
        draw_marker(left + w, top);
}

int button_hit(const Button *b, int x, int y)
{
    if (!b->visible)
        return 0;
    return x >= b->cx - b->half_w && x <= b->cx + b->half_w && y >= b->cy - b->half_h && y <= b->cy + b->half_h;
}

void button_set_learned(Button *b, int flag) { b->learned = flag; }

void button_set_filled(Button *b, int flag) { b->filled = flag; }
