// The button widget: initialisers, drawing as a bitmap, a rounded or a square
// box with a two-pixel border, the label in the 16x16 font, the learned
// marker, and the hit test. Edges and sizes are sums of the record's fields,
// so they are worked out in 64 bits.
#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <utility>

#include "button.h"
#include "clip.h"
#include "device.h"
#include "fb_surface.h"
#include "pixel_rows.h"

namespace {

constexpr int kMaxGlyph = 22;
constexpr int kLabelMargin = 8;
constexpr int kMarkerRadius = 4;
constexpr uint32_t kMarkerColor = 0x00FF00;

using Wide = long long;

// Runs at least this long go to the vector fill; a border's few pixels are
// written one by one.
constexpr int kLongRun = 8;

// The rows of a rounded rectangle of w x h (both at most kMaxBox) as runs of
// columns from its left edge, with the corner roots worked out once a shape.
class RoundedRows {
public:
    static constexpr int kMaxBox = 1024;
    RoundedRows(int w, int h, long long radius)
          : w_(w), h_(h), r_(static_cast<int>(std::min<long long>({radius, w / 2, h / 2})))
    {
        if (r_ <= 0) {
            r_ = 0;
            return;
        }
        CornerRoots roots(static_cast<uint32_t>(r_), 0);
        for (int i = 0; i < r_; ++i, roots.next())
            half_[size_t(i)] = static_cast<uint16_t>(std::min(r_, static_cast<int>(roots.root()) + 1));
    }
    int radius() const { return r_; }
    // The columns [first, second) of row k (0 <= k < h).
    std::pair<int, int> row(int k) const
    {
        int run = 0;
        if (k < r_)
            run = half_[size_t(r_ - 1 - k)];
        else if (k >= h_ - r_)
            run = half_[size_t(k - (h_ - r_))];
        else
            return {0, w_};
        return {r_ - run, w_ - r_ + run};
    }

private:
    int w_, h_, r_;
    std::array<uint16_t, kMaxBox / 2> half_;
};

// The runs of one row of a rounded box, in columns of the area drawn:
// border, inside, border (any of them empty).
struct BoxRow {
    int16_t runs[3][2];
};

// The rows of one rounded box as drawn within one span of its columns. The
// shape is symmetric top to bottom, so only its top rows down to the first
// plain one (at most half of them) are kept, in place so that drawing never
// allocates; the rows between the corners are all that plain row.
struct BoxShape {
    int w = 0, h = 0, first = 0, cols = 0;
    long long radius = 0;
    int n = 0;  // rows kept in top
    std::array<BoxRow, (RoundedRows::kMaxBox + 1) / 2> top;
    BoxRow plain{};
    // Row k of the box (0 <= k < h).
    const BoxRow &row(int k) const
    {
        if (k < n)
            return top[size_t(k)];
        if (k >= h - n)
            return top[size_t(h - 1 - k)];
        return plain;
    }
};

// The same few buttons are drawn again and again (a page's keys, a switch
// that changes colour), so the last shapes worked out are kept.
constexpr size_t kKeptShapes = 4;
std::array<BoxShape, kKeptShapes> g_box_shapes;
size_t g_next_shape = 0;

// The rows of the w x h box of the radius drawn from its column `first` on,
// `cols` columns: border ring and inside as two rounded shapes, the inside
// two pixels in with the radius two less.
const BoxShape &box_shape(int w, int h, long long radius, int first, int cols)
{
    for (const BoxShape &s : g_box_shapes)
        if (s.w == w && s.h == h && s.radius == radius && s.first == first && s.cols == cols)
            return s;
    BoxShape &s = g_box_shapes[g_next_shape];
    g_next_shape = (g_next_shape + 1) % kKeptShapes;
    s.w = w;
    s.h = h;
    s.radius = radius;
    s.first = first;
    s.cols = cols;
    const long long inner_radius = radius > 2 ? radius - 2 : 0;
    const RoundedRows outer(w, h, radius);
    const bool has_inside = w > 4 && h > 4;
    const RoundedRows inner(has_inside ? w - 4 : 0, has_inside ? h - 4 : 0, inner_radius);
    const auto clip = [&](int16_t *run, int from, int to) {
        run[0] = static_cast<int16_t>(std::max(from, first) - first);
        run[1] = static_cast<int16_t>(std::min(to, first + cols) - first);
    };
    const auto row_of = [&](int k) {
        BoxRow r{};
        const auto [from, to] = outer.row(k);
        if (!has_inside || k < 2 || k >= h - 2) {
            clip(r.runs[0], from, to);
            return r;
        }
        const auto [inner_from, inner_to] = inner.row(k - 2);
        clip(r.runs[0], from, std::min(to, inner_from + 2));
        clip(r.runs[1], inner_from + 2, inner_to + 2);
        clip(r.runs[2], std::max(from, inner_to + 2), to);
        return r;
    };
    // Rows from plain_from on, to as many from the bottom, are whole rows of
    // the outside and, but for the border's two pixels each side, of the
    // inside.
    const int plain_from = std::max(outer.radius(), has_inside ? 2 + inner.radius() : h);
    s.n = std::min(plain_from, (h + 1) / 2);
    for (int k = 0; k < s.n; ++k)
        s.top[size_t(k)] = row_of(k);
    s.plain = s.n < h - s.n ? row_of(s.n) : BoxRow{};
    return s;
}

// The border ring and the inside of a rounded box in one pass over its rows:
// the same pixels as the outside filled in the border colour and then the
// inside (two pixels in, the radius two less) in the fill colour, with each
// pixel written once. False for a box too large for this pass.
bool draw_rounded_box(Wide left, Wide top, Wide w, Wide h, long long radius, uint32_t fill, uint32_t border)
{
    if (w <= 0 || h <= 0 || w > RoundedRows::kMaxBox || h > RoundedRows::kMaxBox)
        return false;
    const FbArea area = fb_surface().area(left, top, w, h);
    if (area.empty())
        return true;
    const auto first = static_cast<int>(area.left() - left), cols = static_cast<int>(area.cols());
    const BoxShape &shape = box_shape(static_cast<int>(w), static_cast<int>(h), radius, first, cols);
    const uint32_t colors[3] = {border, fill, border};
    const auto fill_run = pixel_rows().fill;
    const auto k0 = static_cast<int>(area.top() - top);
    for (int i = 0; i < area.rows(); ++i) {
        const BoxRow &r = shape.row(k0 + i);
        uint32_t *dst = area.row(i);
        for (int j = 0; j < 3; ++j) {
            const int from = r.runs[j][0], n = r.runs[j][1] - from;
            if (n >= kLongRun)
                fill_run(dst + from, static_cast<size_t>(n), colors[j]);
            else
                for (int c = 0; c < n; ++c)
                    dst[from + c] = colors[j];
        }
    }
    return true;
}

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
        if (b->fill_color == b->border_color)
            fb_fill_rounded_wide(left, top, w, h, b->radius, b->border_color);
        else if (!draw_rounded_box(left, top, w, h, b->radius, b->fill_color, b->border_color)) {
            fb_fill_rounded_wide(left, top, w, h, b->radius, b->border_color);
            fb_fill_rounded_wide(left + 2, top + 2, w - 4, h - 4, b->radius > 2 ? b->radius - 2 : 0, b->fill_color);
        }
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

// The disc of points within the radius of (right - 10, top + 8), one run a row
// within the one area of its square.
void draw_marker(Wide right, Wide top)
{
    const Wide mx = right - 10, my = top + 8;
    const FbArea area =
        fb_surface().area(mx - kMarkerRadius, my - kMarkerRadius, 2 * kMarkerRadius + 1, 2 * kMarkerRadius + 1);
    const auto first = static_cast<int>(area.left() - (mx - kMarkerRadius));
    const auto last = first + static_cast<int>(area.cols());
    const auto k0 = static_cast<int>(area.top() - (my - kMarkerRadius));
    for (int i = 0; i < area.rows(); ++i) {
        const int half = kMarkerHalfWidths[size_t(k0 + i)];
        const int from = std::max(kMarkerRadius - half, first), to = std::min(kMarkerRadius + half + 1, last);
        uint32_t *dst = area.row(i);
        for (int c = from; c < to; ++c)
            dst[c - first] = kMarkerColor;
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
