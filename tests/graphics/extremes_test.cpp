// Shapes, text and buttons at the ends of int's range and at sizes far beyond
// the screen: every call returns, and paints exactly the visible part of what
// its rule paints with exact arithmetic, worked out here pixel by pixel over
// the whole screen.
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "button.h"
#include "screen.h"
#include "tools.h"

namespace {

using Wide = long long;
using U64 = unsigned long long;

constexpr uint32_t kInk = 0x13579B;
constexpr uint32_t kFill = 0x203040, kBorder = 0xC0C0C0, kLabel = 0xFFFF00, kMarker = 0x00FF00;
constexpr int kW = 800, kH = 480;

// The colour a rule leaves at one screen pixel, 0 where it paints nothing.
using Rule = std::function<uint32_t(Wide px, Wide py)>;
using Picture = std::vector<uint32_t>;

Picture picture_of(const Rule &rule)
{
    Picture out(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            out[size_t(y) * kW + x] = rule(x, y);
    return out;
}

Picture screen_now()
{
    Picture out(size_t(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            out[size_t(y) * kW + x] = pixel(x, y);
    return out;
}

// Empty when equal; else the number of differing pixels and the first few.
std::string differences(const Picture &got, const Picture &want)
{
    std::ostringstream out;
    size_t count = 0;
    for (size_t i = 0; i < want.size(); ++i)
        if (got[i] != want[i] && ++count <= 5)
            out << " (" << i % kW << "," << i / kW << ") got " << std::hex << got[i] << " want " << want[i] << std::dec;
    return count ? std::to_string(count) + " pixels differ:" + out.str() : std::string();
}

// a * b exactly, as a (high, low) pair of words, for comparing products that
// need more than 64 bits.
std::pair<U64, U64> product(U64 a, U64 b)
{
    const U64 a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const U64 low = a0 * b0, cross1 = a0 * b1, cross2 = a1 * b0;
    const U64 mid = (low >> 32) + (cross1 & 0xFFFFFFFFu) + (cross2 & 0xFFFFFFFFu);
    return {a1 * b1 + (cross1 >> 32) + (cross2 >> 32) + (mid >> 32), (mid << 32) | (low & 0xFFFFFFFFu)};
}

// ---- The rules, one pixel at a time ------------------------------------------

// Midpoint circle walk of radius r >= 1: its decision value before step y is
// (y + 1)^2 + x(x - 1) - r^2 and it keeps x while that is negative, so at
// step y its x is the largest with x(x - 1) + y^2 < r^2, and it plots while
// x >= y. The eight mirror images of a step (x, y) are the pixels whose
// larger offset from the centre is x and whose smaller is y. Radius 0 plots
// the centre alone.
bool on_circle(Wide cx, Wide cy, Wide r, Wide px, Wide py)
{
    const U64 a = U64(std::llabs(px - cx)), b = U64(std::llabs(py - cy));
    const U64 u = std::max(a, b), v = std::min(a, b), rr = U64(r) * U64(r);
    if (r <= 0)
        return r == 0 && u == 0;
    return u * (u - 1) + v * v < rr && rr <= u * (u + 1) + v * v;
}

// The spans of the same walk: row cy +- x from cx - y to cx + y and row cy +- y
// from cx - x to cx + x. Their union is every pixel whose larger offset u and
// smaller v have u at most the walk's x at step v, u(u - 1) + v^2 < r^2.
bool in_disc(Wide cx, Wide cy, Wide r, Wide px, Wide py)
{
    const U64 a = U64(std::llabs(px - cx)), b = U64(std::llabs(py - cy));
    const U64 u = std::max(a, b), v = std::min(a, b);
    if (r <= 0)
        return r == 0 && u == 0;
    return u * (u - 1) + v * v < U64(r) * U64(r);
}

// Bresenham's walk takes one step along the longer axis each time; at step k
// the other coordinate has moved j steps, the nearest whole number to k times
// the slope, halves away from the start: major (2j - 1) <= 2 minor k <
// major (2j + 1).
bool on_line(Wide x0, Wide y0, Wide x1, Wide y1, Wide px, Wide py)
{
    const Wide dx = std::llabs(x1 - x0), dy = std::llabs(y1 - y0);
    const Wide sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    const bool x_major = dx >= dy;
    const Wide major = x_major ? dx : dy, minor = x_major ? dy : dx;
    const Wide k = x_major ? sx * (px - x0) : sy * (py - y0);
    const Wide j = x_major ? sy * (py - y0) : sx * (px - x0);
    if (k < 0 || k > major || j < 0 || j > minor)
        return false;
    if (major == 0)
        return true;
    const auto across = product(2 * U64(minor), U64(k));
    return (j == 0 || product(U64(major), 2 * U64(j) - 1) <= across) && across < product(U64(major), 2 * U64(j) + 1);
}

// Rows y and y + h - 1 over the w columns from x when w > 0; columns x and
// x + w - 1 over the h rows from y when h > 0.
bool on_rect(Wide x, Wide y, Wide w, Wide h, Wide px, Wide py)
{
    return (w > 0 && px >= x && px <= x + w - 1 && (py == y || py == y + h - 1)) ||
           (h > 0 && py >= y && py <= y + h - 1 && (px == x || px == x + w - 1));
}

// What fb_fill paints: x <= px < x + w and y <= py < y + h.
bool in_rect(Wide x, Wide y, Wide w, Wide h, Wide px, Wide py)
{
    return px >= x && px < x + w && py >= y && py < y + h;
}

bool on_cross(Wide cx, Wide cy, Wide s, Wide px, Wide py)
{
    return (py == cy && px >= cx - s && px <= cx + s) || (px == cx && py >= cy - s && py <= cy + s);
}

// Three bands, then corner pixels (i, j), 0 <= i, j < r, with i^2 + j^2 <= r^2:
// top-left (x + r - 1 - j, y + r - 1 - i), top-right (x + w - r + j, same row),
// bottom-left (same column, y + h - r + i), bottom-right.
bool in_rounded(Wide x, Wide y, Wide w, Wide h, Wide radius, Wide px, Wide py)
{
    if (radius <= 0)
        return in_rect(x, y, w, h, px, py);
    const Wide r = std::min({radius, w / 2, h / 2});
    if (in_rect(x + r, y, w - 2 * r, h, px, py) || in_rect(x, y + r, r, h - 2 * r, px, py) ||
        in_rect(x + w - r, y + r, r, h - 2 * r, px, py))
        return true;
    for (const Wide j : {x + r - 1 - px, px - (x + w - r)})
        for (const Wide i : {y + r - 1 - py, py - (y + h - r)})
            if (i >= 0 && i < r && j >= 0 && j < r && U64(i) * U64(i) + U64(j) * U64(j) <= U64(r) * U64(r))
                return true;
    return false;
}

// show_char_scale's pixel (x + j, y + i), 0 <= i < dh and 0 <= j < dw, is
// source row i * gh / dh, column j * gw / dw.
bool glyph_ink(const unsigned char *glyph, Wide gw, Wide gh, Wide x, Wide y, Wide dw, Wide dh, Wide px, Wide py)
{
    const Wide i = py - y, j = px - x, bpc = (gh + 7) / 8;
    if (i < 0 || i >= dh || j < 0 || j >= dw)
        return false;
    const Wide sy = i * gh / dh, sx = j * gw / dw;
    return (glyph[sx * bpc + sy / 8] >> (sy % 8)) & 1;
}

// Glyph of a text byte in font_16x16 (letters of either case, then digits), or -1.
int glyph_of(char ch)
{
    const auto byte = static_cast<unsigned char>(ch);
    return std::isdigit(byte) ? 26 + (byte - '0') : std::isalpha(byte) ? std::toupper(byte) - 'A' : -1;
}

// show_string with font_16x16: byte k takes the cell from x + k * dw.
bool text_ink(const char *text, Wide x, Wide y, Wide dw, Wide dh, Wide px, Wide py)
{
    if (dw <= 0 || px < x)
        return false;
    const Wide k = (px - x) / dw;
    if (k >= Wide(std::strlen(text)) || glyph_of(text[k]) < 0)
        return false;
    return glyph_ink(font_16x16 + 32 * glyph_of(text[k]), 16, 16, x + k * dw, y, dw, dh, px, py);
}

// show_number with the digits of font_16x16: the "%d" text, the minus sign
// an empty cell.
bool number_ink(int value, Wide x, Wide y, Wide dw, Wide dh, Wide px, Wide py)
{
    char text[12];
    std::snprintf(text, sizeof text, "%d", value);
    return text_ink(text, x, y, dw, dh, px, py);
}

// button_draw: background, then label, then marker, each over the last.
uint32_t button_colour(const Button &b, Wide px, Wide py)
{
    const Wide left = Wide(b.cx) - b.half_w, top = Wide(b.cy) - b.half_h;
    const Wide w = 2 * Wide(b.half_w), h = 2 * Wide(b.half_h), right = left + w;
    uint32_t colour = 0;
    if (b.bitmap) {
        const Wide x = b.cx - Wide(b.bitmap_w / 2), y = b.cy - Wide(b.bitmap_h / 2);
        if (in_rect(x, y, b.bitmap_w, b.bitmap_h, px, py))
            colour = b.bitmap[(py - y) * b.bitmap_w + (px - x)];
    } else if (b.radius > 0) {
        if (b.filled && in_rounded(left, top, w, h, b.radius, px, py))
            colour = b.border_color;
        if (b.filled && b.fill_color != b.border_color &&
            in_rounded(left + 2, top + 2, w - 4, h - 4, b.radius > 2 ? b.radius - 2 : 0, px, py))
            colour = b.fill_color;
    } else {
        if (b.filled && in_rect(left, top, w, h, px, py))
            colour = b.fill_color;
        for (Wide i = 0; i < 2; ++i)
            if (in_rect(left + i, top + i, w - 2 * i, 1, px, py) ||
                in_rect(left + i, top + h - 1 - i, w - 2 * i, 1, px, py) ||
                in_rect(left + i, top + i, 1, h - 2 * i, px, py) ||
                in_rect(left + w - 1 - i, top + i, 1, h - 2 * i, px, py))
                colour = b.border_color;
    }
    if (b.label && *b.label) {
        const Wide n = Wide(std::strlen(b.label));
        Wide s = std::min<Wide>(h - 6, 22);
        if (s * n > w - 8)
            s = (w - 8) / n;
        if (s > 0 && text_ink(b.label, b.cx - s * n / 2, b.cy - s / 2, s, s, px, py))
            colour = b.label_color;
    }
    // The marker's points lie in the 9 x 9 square from (right - 14, top + 4).
    const Wide mx = right - 10, my = top + 8;
    if (b.learned && std::llabs(px - mx) <= 4 && std::llabs(py - my) <= 4 &&
        (px - mx) * (px - mx) + (py - my) * (py - my) <= 16)
        colour = kMarker;
    return colour;
}

Rule ink_where(std::function<bool(Wide, Wide)> paints)
{
    return [paints](Wide px, Wide py) { return paints(px, py) ? kInk : 0u; };
}

Button button(int cx, int cy, int width, int height, int radius, const char *label, bool learned, bool filled = true)
{
    Button b;
    button_init_rounded(&b, cx, cy, width, height, kFill, kBorder, radius);
    b.label = label;
    b.label_color = kLabel;
    button_set_learned(&b, learned);
    button_set_filled(&b, filled);
    return b;
}

struct Case {
    std::string name;
    std::function<void()> draw;
    Rule rule;
};

void expect_each_case(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fb_clear();
        c.draw();
        EXPECT_EQ(differences(screen_now(), picture_of(c.rule)), "");
    }
}

constexpr int kMax = INT_MAX, kMin = INT_MIN;

}  // namespace

class Extremes : public Screen {
protected:
    void SetUp() override
    {
        Screen::SetUp();
        ASSERT_EQ(fb_state().w, kW);
        ASSERT_EQ(fb_state().h, kH);
    }
};

// Lines through the screen from end to end of the range at several slopes
// both ways round, the 2e9 line that never returned, a halfway tie at x = 0.
TEST_F(Extremes, Lines)
{
    struct Ends {
        int x0, y0, x1, y1;
    };
    const Ends lines[] = {
        {0, 0, 2000000000, 1},
        {kMin, kMin, kMax, kMax},
        {kMax, kMin, kMin, kMax},
        {kMin, 0, kMax, 479},
        {kMax, 479, kMin, 0},
        {400 - 2000000000, 240 - 1000000000, 400 + 2000000000, 240 + 1000000000},
        {397, kMin, 403, kMax},
        {403, kMax, 397, kMin},
        {-1000000000, 5, 1000000000, 6},
        {1000000000, 6, -1000000000, 5},
        {10, 10, kMax, kMax - 5},
        {kMax - 5, kMax, 20, 30},
        {kMin, kMax, kMax, kMin + 100000},
        {kMax, kMin, kMax, kMin},
        {kMin, 100, kMin, 200},
    };
    std::vector<Case> cases;
    for (const Ends &l : lines)
        cases.push_back({"line " + std::to_string(l.x0) + "," + std::to_string(l.y0) + " to " + std::to_string(l.x1) +
                             "," + std::to_string(l.y1),
                         [l] { draw_line(l.x0, l.y0, l.x1, l.y1, kInk); },
                         ink_where([l](Wide x, Wide y) { return on_line(l.x0, l.y0, l.x1, l.y1, x, y); })});
    expect_each_case(cases);
}

// Radius INT_MAX through the screen's top, bottom and a diagonal, huge discs
// covering or edging the screen, and small circles at the range's ends, whose
// spans end at INT_MAX.
TEST_F(Extremes, Circles)
{
    // Where the circle of radius INT_MAX - 1 about (400 - d, 240 - d) meets
    // the diagonal through it: near (400, 240).
    constexpr int d = 1518500249;
    struct Circle {
        int cx, cy, r;
    };
    const Circle circles[] = {
        {400, kMax, kMax - 240},
        {400, 240 - kMax, kMax},
        {400 - d, 240 - d, kMax - 1},
        {400 + d, 240 - d, kMax - 1},
        {400, 240, kMax},
        {kMin + 400, 240, kMax},
        {400 - 1000000, 240, 1000000},
        {400 + 1000000, 240 + 999900, 1414000},
        {kMax, kMin, 5},
        {kMax - 5, 100, 5},
        {kMin, kMin, 3},
        {kMax, kMax, 0},
        {400, 240, kMin},
    };
    std::vector<Case> cases;
    for (const Circle &c : circles) {
        const std::string at = std::to_string(c.cx) + "," + std::to_string(c.cy) + " r " + std::to_string(c.r);
        cases.push_back({"circle " + at, [c] { draw_circle(c.cx, c.cy, c.r, kInk); },
                         ink_where([c](Wide x, Wide y) { return on_circle(c.cx, c.cy, c.r, x, y); })});
        cases.push_back({"disc " + at, [c] { draw_circle_fill(c.cx, c.cy, c.r, kInk); },
                         ink_where([c](Wide x, Wide y) { return in_disc(c.cx, c.cy, c.r, x, y); })});
    }
    expect_each_case(cases);
}

// Outlines, fills and crosses reaching INT_MAX, the cross that never returned,
// and rounded fills whose corners were walked r^2 times.
TEST_F(Extremes, RectanglesCrossesAndRoundedFills)
{
    // A corner of radius 10^6 whose arc crosses (400, 240).
    constexpr int r6 = 1000000, arc = 707106;
    const std::vector<Case> cases = {
        {"rect from screen", [] { draw_rect(5, 7, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_rect(5, 7, kMax, kMax, x, y); })},
        {"rect to screen", [] { draw_rect(kMin, kMin, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_rect(kMin, kMin, kMax, kMax, x, y); })},
        {"rect ending on screen", [] { draw_rect(kMin + 200, kMin + 100, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_rect(kMin + 200, kMin + 100, kMax, kMax, x, y); })},
        {"rect at max", [] { draw_rect(kMax, kMax, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_rect(kMax, kMax, kMax, kMax, x, y); })},
        {"rect width min", [] { draw_rect(300, 200, kMin, 50, kInk); },
         ink_where([](Wide x, Wide y) { return on_rect(300, 200, kMin, 50, x, y); })},
        {"fill rect", [] { draw_rect_fill(-5, -5, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return in_rect(-5, -5, kMax, kMax, x, y); })},
        {"fill rect far", [] { draw_rect_fill(kMin, kMin, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return in_rect(kMin, kMin, kMax, kMax, x, y); })},
        {"cross at origin", [] { draw_cross(0, 0, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_cross(0, 0, kMax, x, y); })},
        {"cross middle", [] { draw_cross(400, 240, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_cross(400, 240, kMax, x, y); })},
        {"cross at max", [] { draw_cross(kMax, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_cross(kMax, kMax, kMax, x, y); })},
        {"cross low", [] { draw_cross(799, kMin, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return on_cross(799, kMin, kMax, x, y); })},
        {"cross negative", [] { draw_cross(400, 240, kMin, kInk); },
         ink_where([](Wide x, Wide y) { return on_cross(400, 240, kMin, x, y); })},
        {"rounded max", [] { fb_fill_rounded(0, 0, kMax, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return in_rounded(0, 0, kMax, kMax, kMax, x, y); })},
        {"rounded arc 1e6", [] { fb_fill_rounded(400 - r6 + 1 + arc, 240 - r6 + 1 + arc, kMax, kMax, r6, kInk); },
         ink_where(
             [](Wide x, Wide y) { return in_rounded(400 - r6 + 1 + arc, 240 - r6 + 1 + arc, kMax, kMax, r6, x, y); })},
        {"rounded arc bottom right", [] { fb_fill_rounded(400 - r6 - arc, 240 - r6 - arc, 2 * r6, 2 * r6, r6, kInk); },
         ink_where(
             [](Wide x, Wide y) { return in_rounded(400 - r6 - arc, 240 - r6 - arc, 2 * r6, 2 * r6, r6, x, y); })},
        {"rounded far", [] { fb_fill_rounded(kMin, kMin, kMax, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return in_rounded(kMin, kMin, kMax, kMax, kMax, x, y); })},
        {"rounded disc", [] { fb_fill_rounded(400 - 1000, 240 - 1000, 2000, 2000, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return in_rounded(400 - 1000, 240 - 1000, 2000, 2000, kMax, x, y); })},
    };
    expect_each_case(cases);
}

// Cells of INT_MAX and 1.5 * 2^30 pixels, pens stepping past INT_MAX, and a
// glyph of no width but INT_MAX rows.
TEST_F(Extremes, Text)
{
    const unsigned char *const o = font_16x16 + 32 * 14;
    const std::vector<Case> cases = {
        {"char at max", [] { show_char(font_16x16, 14, 16, 16, kMax - 5, kMax - 5, kInk); },
         ink_where([o](Wide x, Wide y) { return glyph_ink(o, 16, 16, kMax - 5, kMax - 5, 16, 16, x, y); })},
        {"char at min", [] { show_char(font_16x16, 14, 16, 16, kMin, -4, kInk); },
         ink_where([o](Wide x, Wide y) { return glyph_ink(o, 16, 16, kMin, -4, 16, 16, x, y); })},
        {"char huge", [] { show_char_scale(font_16x16, 14, 16, 16, -1000000000, -900000000, kMax, kMax, kInk); },
         ink_where([o](Wide x, Wide y) { return glyph_ink(o, 16, 16, -1000000000, -900000000, kMax, kMax, x, y); })},
        {"char tall", [] { show_char_scale(font_16x16, 14, 16, 16, 100, kMin, 400, kMax, kInk); },
         ink_where([o](Wide x, Wide y) { return glyph_ink(o, 16, 16, 100, kMin, 400, kMax, x, y); })},
        {"char no width", [] { show_char_scale(font_16x16, 14, 16, 16, 100, kMin, 0, kMax, kInk); },
         ink_where([](Wide, Wide) { return false; })},
        {"string wide cells", [] { show_string(font_16x16, 16, 16, "OKAY", kMin, 100, 1610612736, 200, kInk); },
         ink_where([](Wide x, Wide y) { return text_ink("OKAY", kMin, 100, 1610612736, 200, x, y); })},
        {"string max cells", [] { show_string(font_16x16, 16, 16, "OK 1", kMax - 1000, 0, kMax, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return text_ink("OK 1", kMax - 1000, 0, kMax, kMax, x, y); })},
        {"string from left", [] { show_string(font_16x16, 16, 16, "ABCDEFGHIJ", -1000, kMax - 479, 110, kMax, kInk); },
         ink_where([](Wide x, Wide y) { return text_ink("ABCDEFGHIJ", -1000, kMax - 479, 110, kMax, x, y); })},
        {"number min", [] { show_number(font_16x16 + 832, 32, kMin, 16, 16, 10, 400, 60, 70, kInk); },
         ink_where([](Wide x, Wide y) { return number_ink(kMin, 10, 400, 60, 70, x, y); })},
        {"number wide cells",
         [] { show_number(font_16x16 + 832, 32, kMax, 16, 16, -1500000000, 20, 1500000000, 300, kInk); },
         ink_where([](Wide x, Wide y) { return number_ink(kMax, -1500000000, 20, 1500000000, 300, x, y); })},
    };
    expect_each_case(cases);
}

// Edges beyond int's range, a negative width whose far border comes back on
// screen, labels and markers near the ends, pictures placed past INT_MIN.
TEST_F(Extremes, Buttons)
{
    std::string long_text(1000, 'W');
    static const uint32_t picture[4] = {0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004};
    Button with_picture_far = button(kMin, kMin, 10, 10, 0, "AB", true);
    with_picture_far.bitmap = picture, with_picture_far.bitmap_w = 2, with_picture_far.bitmap_h = 2;
    Button with_picture = button(0, 479, 10, 10, 0, nullptr, false);
    with_picture.bitmap = picture, with_picture.bitmap_w = 2, with_picture.bitmap_h = 2;
    const std::pair<std::string, Button> buttons[] = {
        {"huge square, top-left corner on screen", button(100 + kMax / 2, 50 + kMax / 2, kMax, kMax, 0, "SEND", true)},
        {"huge rounded, top-right corner on screen",
         button(700 - kMax / 2, 60 + kMax / 2, kMax, kMax, kMax, "RECV", true)},
        {"huge rounded, arc on screen", button(650 - kMax / 2, 40 + kMax / 2, kMax, kMax, 300, "LEARN", true)},
        {"tall", button(400, 240, 200, kMax, 10, "OK", false)},
        {"inside out", button((1 << 30) + 300, 240, kMin, 100, 0, "BACK", true)},
        {"far corner", button(kMin, kMin + 5, 100, 40, 0, "SEND", true)},
        {"far end", button(kMax, kMax, kMax, kMax, 0, "SEND", true, false)},
        {"long label", button(0, 300, kMax, 40, 0, long_text.c_str(), false)},
        {"label below int", button(400, kMin + 3, 300, 60, 5, "SEND", true)},
        {"picture far", with_picture_far},
        {"picture in a corner", with_picture},
    };
    std::vector<Case> cases;
    for (const auto &[name, b] : buttons)
        cases.push_back(
            {name, [&b = b] { button_draw(&b); }, [&b = b](Wide px, Wide py) { return button_colour(b, px, py); }});
    expect_each_case(cases);
}

TEST(ButtonRecord, HitTestAtTheEndsOfTheRange)
{
    struct Case {
        int cx, cy, width, height, x, y, hit;
    } cases[] = {
        {kMax, kMin, kMax, kMax, kMax, kMin, 1},
        {kMax, kMin, kMax, kMax, kMax - kMax / 2, kMin + kMax / 2, 1},
        {kMax, kMin, kMax, kMax, kMax - kMax / 2 - 1, kMin, 0},
        {kMax, kMin, kMax, kMax, kMax, kMin + kMax / 2 + 1, 0},
        {kMin, kMax, kMax, kMax, kMin, kMax, 1},
        {kMin, kMax, kMax, kMax, kMax, kMin, 0},
        {0, 0, kMin, kMin, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.cx << "," << c.cy << " " << c.width << "x" << c.height << " at " << c.x << "," << c.y);
        Button b;
        button_init(&b, c.cx, c.cy, c.width, c.height, kFill, kBorder);
        EXPECT_EQ(button_hit(&b, c.x, c.y), c.hit);
    }
}

namespace {

// The midpoint and Bresenham walks step by step, as the drawing routines take
// them, on a screen-sized canvas with the same bounds test as fb_put; the
// fills' spans skip what lies off it.
struct Canvas {
    Picture pixels = Picture(size_t(kW) * kH);
    void put(Wide x, Wide y)
    {
        if (x >= 0 && x < kW && y >= 0 && y < kH)
            pixels[size_t(y) * kW + size_t(x)] = kInk;
    }
    void span(Wide y, Wide x0, Wide x1)
    {
        for (Wide x = std::max<Wide>(x0, -1); x <= std::min<Wide>(x1, kW); ++x)
            put(x, y);
    }
};

Picture midpoint_walk(Wide cx, Wide cy, Wide r, bool fill)
{
    Canvas c;
    if (r < 0)
        return c.pixels;
    Wide x = r, y = 0, d = 1 - r;
    while (x >= y) {
        if (fill) {
            c.span(cy - x, cx - y, cx + y);
            c.span(cy - y, cx - x, cx + x);
            c.span(cy + x, cx - y, cx + y);
            c.span(cy + y, cx - x, cx + x);
        } else {
            for (const auto &[px, py] : {std::pair{cx + y, cy + x},
                                         {cx + x, cy + y},
                                         {cx - y, cy + x},
                                         {cx - x, cy + y},
                                         {cx + y, cy - x},
                                         {cx + x, cy - y},
                                         {cx - y, cy - x},
                                         {cx - x, cy - y}})
                c.put(px, py);
        }
        if (d < 0) {
            d += 2 * y + 3;
        } else {
            d += 2 * (y - x) + 5;
            --x;
        }
        ++y;
    }
    return c.pixels;
}

Picture bresenham_walk(Wide x0, Wide y0, Wide x1, Wide y1)
{
    Canvas c;
    const Wide dx = std::llabs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    const Wide dy = -std::llabs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    Wide e = dx + dy, x = x0, y = y0;
    for (;;) {
        c.put(x, y);
        if (x == x1 && y == y1)
            return c.pixels;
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

}  // namespace

// The pixel rules above that stand for whole walks (circle, disc, line) give
// exactly the walks' pixels, on cases small enough to walk: clipped, off
// centre, every octant, and lines with halfway ties.
TEST(ShapeRules, PixelRulesMatchTheLiteralWalks)
{
    struct Circle {
        int cx, cy, r;
    } circles[] = {
        {400, 240, 0},
        {400, 240, 1},
        {400, 240, 2},
        {400, 240, 5},
        {3, 3, 17},
        {400, 240, 239},
        {400, 240, 240},
        {-100, 500, 700},
        {900, -50, 1234},
        {400 - 30000, 240, 30001},
        {400, 240 + 99990, 100000},
        {400 - 70710, 240 - 70710, 100000},
    };
    for (const Circle &c : circles) {
        SCOPED_TRACE(::testing::Message() << "circle " << c.cx << "," << c.cy << " r " << c.r);
        EXPECT_EQ(differences(midpoint_walk(c.cx, c.cy, c.r, false),
                              picture_of(ink_where([c](Wide x, Wide y) { return on_circle(c.cx, c.cy, c.r, x, y); }))),
                  "");
        if (c.r <= 3000) {
            EXPECT_EQ(differences(midpoint_walk(c.cx, c.cy, c.r, true), picture_of(ink_where([c](Wide x, Wide y) {
                                      return in_disc(c.cx, c.cy, c.r, x, y);
                                  }))),
                      "");
        }
    }
    struct Ends {
        int x0, y0, x1, y1;
    } lines[] = {
        {0, 0, 5, 2},
        {5, 2, 0, 0},
        {0, 0, 2, 5},
        {799, 0, 0, 479},
        {-1000, 5, 1000, 6},
        {1000, 6, -1000, 5},
        {-1000, 200, 1000, 203},
        {300, -5000, 302, 5000},
        {302, 5000, 300, -5000},
        {-99999, 0, 99999, 479},
        {7, 7, 7, 7},
        {50, 400, -60000, -59600},
    };
    for (const Ends &l : lines) {
        SCOPED_TRACE(::testing::Message() << "line " << l.x0 << "," << l.y0 << " to " << l.x1 << "," << l.y1);
        EXPECT_EQ(differences(bresenham_walk(l.x0, l.y0, l.x1, l.y1), picture_of(ink_where([l](Wide x, Wide y) {
                                  return on_line(l.x0, l.y0, l.x1, l.y1, x, y);
                              }))),
                  "");
    }
}

// A glyph of 37 x 45 (six bytes a column: rows in two words), scaled by
// factors that do not divide its size (down, up and unequal), cut by every
// edge of the screen and placed far off; rounded fills of odd sizes and
// small radii across the edges.
TEST_F(Extremes, ScaledGlyphsAndRoundedFillsAtTheEdges)
{
    constexpr int gw = 37, gh = 45, bpc = (gh + 7) / 8;
    static const std::vector<unsigned char> table = [] {
        std::vector<unsigned char> t(2 * gw * bpc);
        uint32_t v = 12345;
        for (unsigned char &b : t) {
            v = v * 1103515245u + 12345u;
            b = static_cast<unsigned char>(v >> 24);
        }
        return t;
    }();
    const unsigned char *const glyph = table.data() + gw * bpc;
    struct Cell {
        int x, y, dw, dh;
    };
    const Cell cells[] = {
        {-20, -30, 100, 71},   {750, 440, 100, 71},      {-3, 470, 7, 5},
        {795, -2, 13, 300},    {390, 200, 37, 45},       {-1000, 10, 2100, 9},
        {10, kMin, 129, kMax}, {kMin, kMin, kMax, kMax}, {-kMax / 2, -kMax / 3, kMax, 1000000007},
    };
    std::vector<Case> cases;
    for (const Cell &c : cells)
        cases.push_back(
            {"glyph " + std::to_string(c.dw) + "x" + std::to_string(c.dh) + " at " + std::to_string(c.x) + "," +
                 std::to_string(c.y),
             [c] { show_char_scale(table.data(), 1, gw, gh, c.x, c.y, c.dw, c.dh, kInk); },
             ink_where([c, glyph](Wide x, Wide y) { return glyph_ink(glyph, gw, gh, c.x, c.y, c.dw, c.dh, x, y); })});
    struct Rounded {
        int x, y, w, h, r;
    };
    const Rounded fills[] = {{-7, 470, 31, 17, 9}, {790, -5, 21, 40, 30},  {100, 100, 1, 9, 5},    {200, 200, 9, 1, 4},
                             {300, 300, 5, 5, 2},  {-40, -40, 97, 95, 48}, {600, 400, 301, 101, 3}};
    for (const Rounded &f : fills)
        cases.push_back({"rounded " + std::to_string(f.w) + "x" + std::to_string(f.h) + " r" + std::to_string(f.r) +
                             " at " + std::to_string(f.x) + "," + std::to_string(f.y),
                         [f] { fb_fill_rounded(f.x, f.y, f.w, f.h, f.r, kInk); },
                         ink_where([f](Wide x, Wide y) { return in_rounded(f.x, f.y, f.w, f.h, f.r, x, y); })});
    expect_each_case(cases);
}

// Strings and numbers of label-sized cells (sampled once a string, each row
// then written from a mask of its inked columns) cut by every edge and
// corner of the screen, beside cells just too wide or too tall for that way;
// rounded buttons whose border and fill are painted in one pass, cut the
// same ways, with radii whose inner box comes out square.
TEST_F(Extremes, LabelCellsAndRoundedButtonsAtTheEdges)
{
    struct Cells {
        int x, y, dw, dh;
    };
    const Cells cells[] = {
        {-30, 100, 22, 22}, {760, 200, 22, 22}, {300, -9, 22, 22}, {300, 470, 22, 22},
        {-11, -13, 12, 18}, {785, 475, 16, 16}, {-5, 300, 7, 5},   {780, 10, 32, 64},
        {-40, 400, 33, 20}, {500, -30, 20, 65}, {-1, -1, 1, 1},    {100, 240, 31, 3},
    };
    std::vector<Case> cases;
    for (const Cells &c : cells) {
        const std::string where = std::to_string(c.dw) + "x" + std::to_string(c.dh) + " at " + std::to_string(c.x) +
                                  "," + std::to_string(c.y);
        cases.push_back({"string " + where,
                         [c] { show_string(font_16x16, 16, 16, "LEARN 0k9", c.x, c.y, c.dw, c.dh, kInk); },
                         ink_where([c](Wide x, Wide y) { return text_ink("LEARN 0k9", c.x, c.y, c.dw, c.dh, x, y); })});
        cases.push_back({"number " + where,
                         [c] { show_number(font_16x16 + 832, 32, -70481, 16, 16, c.x, c.y, c.dw, c.dh, kInk); },
                         ink_where([c](Wide x, Wide y) { return number_ink(-70481, c.x, c.y, c.dw, c.dh, x, y); })});
    }
    const std::pair<std::string, Button> buttons[] = {
        {"left edge", button(10, 240, 130, 90, 14, "LEARN", false)},
        {"right edge", button(790, 240, 160, 38, 19, "SEND", false)},
        {"top edge", button(400, 5, 90, 70, 12, "UP", true)},
        {"bottom left corner", button(20, 470, 60, 60, 30, "OK", true)},
        {"radius 3", button(200, 100, 41, 23, 3, "RT", false)},
        {"radius 1", button(300, 100, 20, 9, 1, nullptr, false)},
        {"thinner than its border", button(400, 300, 3, 50, 8, nullptr, false)},
    };
    for (const auto &[name, b] : buttons)
        cases.push_back(
            {name, [&b = b] { button_draw(&b); }, [&b = b](Wide px, Wide py) { return button_colour(b, px, py); }});
    Button one_colour = button(795, 475, 50, 30, 9, "DN", false);
    one_colour.fill_color = one_colour.border_color;
    cases.push_back({"one colour in a corner", [&one_colour] { button_draw(&one_colour); },
                     [&one_colour](Wide px, Wide py) { return button_colour(one_colour, px, py); }});
    expect_each_case(cases);
}
