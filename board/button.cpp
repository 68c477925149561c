// The button widget: initialisers, drawing as a bitmap, a rounded or a square
// box with a two-pixel border, the label in the 16x16 font, the learned
// marker, and the hit test. Edges and sizes are sums of the record's fields,
// so they are worked out in 64 bits.
#include <array>
#include <climits>
#include <cstring>

#include "button.h"
#include "clip.h"
#include "fb_surface.h"
#include "device.h"

namespace {

constexpr int kMaxGlyph = 22;
constexpr int kLabelMargin = 8;
constexpr int kMarkerRadius = 4;
constexpr uint32_t kMarkerColor = 0x00FF00;

using Wide = long long;

void draw_background(const Button *b, Wide left, Wide top, Wide w, Wide h)
{
    if (b->bitmap) {
        const Wide x = Wide(b->cx) - b->bitmap_w / 2, y = Wide(b->cy) - b->bitmap_h / 2;
        // A corner beyond int's range puts the whole picture off the screen
        // (or the picture has a negative size): there is nothing to draw.
        if (x >= INT_MIN && x <= INT_MAX && y >= INT_MIN && y <= INT_MAX)
            show_bmp(b->bitmap, b->bitmap_w, b->bitmap_h, static_cast<int>(x), static_cast<int>(y));
        return;
    }
    if (b->radius > 0) {
        if (!b->filled)
            return;
        fb_fill_rounded_wide(left, top, w, h, b->radius, b->border_color);
        if (b->fill_color != b->border_color)
            fb_fill_rounded_wide(left + 2, top + 2, w - 4, h - 4, b->radius > 2 ? b->radius - 2 : 0, b->fill_color);
        return;
    }
    if (b->filled)
        fb_fill_wide(left, top, w, h, b->fill_color);
    for (int i = 0; i < 2; ++i) {
        fb_fill_wide(left + i, top + i, w - 2 * i, 1, b->border_color);
        fb_fill_wide(left + i, top + h - 1 - i, w - 2 * i, 1, b->border_color);
        fb_fill_wide(left + i, top + i, 1, h - 2 * i, b->border_color);
        fb_fill_wide(left + w - 1 - i, top + i, 1, h - 2 * i, b->border_color);
    }
}

void draw_label(const Button *b, Wide w, Wide h)
{
    if (!b->label || !*b->label)
        return;
    const auto n = static_cast<Wide>(std::strlen(b->label));
    Wide s = h - 6 < kMaxGlyph ? h - 6 : kMaxGlyph;
    // A size that starts at 0 or less only shrinks: no text.
    if (s <= 0)
        return;
    if (s * n > w - kLabelMargin)
        s = (w - kLabelMargin) / n;
    if (s <= 0)
        return;
    const int cell = static_cast<int>(s);
    show_string_wide(font_16x16, 16, 16, b->label, b->cx - s * n / 2, Wide(b->cy) - cell / 2, cell, cell,
                     b->label_color);
}

// Half the width of the marker's row dy from its centre: the largest dx with
// dx^2 + dy^2 <= radius^2.
constexpr std::array<int, 2 *kMarkerRadius + 1> kMarkerHalfWidths = [] {
    std::array<int, 2 * kMarkerRadius + 1> half{};
    for (int dy = -kMarkerRadius; dy <= kMarkerRadius; ++dy) {
        int dx = 0;
        while ((dx + 1) * (dx + 1) + dy * dy <= kMarkerRadius * kMarkerRadius)
            ++dx;
        half[size_t(dy + kMarkerRadius)] = dx;
    }
    return half;
}();

// The disc of points within the radius of (right - 10, top + 8), one run a row.
void draw_marker(Wide right, Wide top)
{
    const Wide mx = right - 10, my = top + 8;
    for (int dy = -kMarkerRadius; dy <= kMarkerRadius; ++dy) {
        const int half = kMarkerHalfWidths[size_t(dy + kMarkerRadius)];
        fb_fill_wide(mx - half, my + dy, 2 * half + 1, 1, kMarkerColor);
    }
}

}  // namespace

void button_init(Button *b, int cx, int cy, int width, int height, uint32_t fill, uint32_t border)
{
    button_init_rounded(b, cx, cy, width, height, fill, border, 0);
}

void button_init_rounded(Button *b, int cx, int cy, int width, int height, uint32_t fill, uint32_t border, int radius)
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
    const FbDrawCall call;
    if (!b->visible)
        return;
    const Wide left = Wide(b->cx) - b->half_w, top = Wide(b->cy) - b->half_h;
    const Wide w = 2 * Wide(b->half_w), h = 2 * Wide(b->half_h);
    draw_background(b, left, top, w, h);
    draw_label(b, w, h);
    if (b->learned)
        draw_marker(left + w, top);
}

int button_hit(const Button *b, int x, int y)
{
    if (!b->visible)
        return 0;
    const Wide cx = b->cx, cy = b->cy;
    return x >= cx - b->half_w && x <= cx + b->half_w && y >= cy - b->half_h && y <= cy + b->half_h;
}

void button_set_learned(Button *b, int flag)
{
    b->learned = flag;
}

void button_set_filled(Button *b, int flag)
{
    b->filled = flag;
}
