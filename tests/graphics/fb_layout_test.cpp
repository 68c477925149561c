// The display layouts' converters and the turned put: the exact bytes each
// layout stores for a colour, and where each surface pixel lands on a
// display turned by each rotation.
#include "fb_layout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "device.h"
#include "internal/fb_peek.h"
#include "internal/fb_surface.h"
#include "turned.h"

namespace {

constexpr FbLayout layout(int bits, int bytes, FbChannel r, FbChannel g, FbChannel b)
{
    FbLayout l;
    l.bits = bits;
    l.bytes = bytes;
    l.red = r;
    l.green = g;
    l.blue = b;
    return l;
}

const FbLayout kRgb565 = layout(16, 2, {11, 5}, {5, 6}, {0, 5});
const FbLayout kBgr565 = layout(16, 2, {0, 5}, {5, 6}, {11, 5});
const FbLayout kXbgr = layout(32, 4, {0, 8}, {8, 8}, {16, 8});
const FbLayout kRgb888 = layout(24, 3, {16, 8}, {8, 8}, {0, 8});
const FbLayout kBgr888 = layout(24, 3, {0, 8}, {8, 8}, {16, 8});
const FbLayout kXrgb1555 = layout(16, 2, {10, 5}, {5, 5}, {0, 5});

std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s += static_cast<char>(v);
    return s;
}

// A row long enough for the vector routines' passes and a tail, in one colour
// (its top byte set: it must not reach the display), put and read back.
std::vector<std::string> put_row(const FbLayout &l, uint32_t color)
{
    constexpr int kW = 19;
    const std::vector<uint32_t> src(kW, 0xAA000000u | color);
    std::vector<unsigned char> dst(size_t(kW) * size_t(l.bytes), 0x5A);
    fb_layout_put({src.data(), kW, kW, 1}, {dst.data(), dst.size(), l}, 0, {0, 0, kW, 1});
    std::vector<std::string> px;
    for (int i = 0; i < kW; ++i)
        px.emplace_back(reinterpret_cast<const char *>(&dst[size_t(i * l.bytes)]), size_t(l.bytes));
    return px;
}

TEST(FbLayout, EachLayoutStoresTheColourQuantised)
{
    const struct {
        const char *name;
        FbLayout layout;
        uint32_t color;
        std::string stored;
    } cases[] = {
        {"RGB565", kRgb565, 0xFF0000, bytes({0x00, 0xF8})},
        {"RGB565", kRgb565, 0x00FF00, bytes({0xE0, 0x07})},
        {"RGB565", kRgb565, 0x0000FF, bytes({0x1F, 0x00})},
        {"RGB565", kRgb565, 0x123456, bytes({0xAA, 0x11})},
        {"RGB565", kRgb565, 0xFFFFFF, bytes({0xFF, 0xFF})},
        {"BGR565", kBgr565, 0xFF0000, bytes({0x1F, 0x00})},
        {"BGR565", kBgr565, 0x0000FF, bytes({0x00, 0xF8})},
        {"BGR565", kBgr565, 0x123456, bytes({0xA2, 0x51})},
        {"XBGR8888", kXbgr, 0xFF0000, bytes({0xFF, 0x00, 0x00, 0x00})},
        {"XBGR8888", kXbgr, 0x123456, bytes({0x12, 0x34, 0x56, 0x00})},
        {"RGB888", kRgb888, 0xFF0000, bytes({0x00, 0x00, 0xFF})},
        {"RGB888", kRgb888, 0x123456, bytes({0x56, 0x34, 0x12})},
        {"BGR888", kBgr888, 0xFF0000, bytes({0xFF, 0x00, 0x00})},
        {"BGR888", kBgr888, 0x123456, bytes({0x12, 0x34, 0x56})},
        {"XRGB1555", kXrgb1555, 0xFF0000, bytes({0x00, 0x7C})},
        {"XRGB1555", kXrgb1555, 0x123456, bytes({0xCA, 0x08})},
        {"XRGB1555", kXrgb1555, 0xFFFFFF, bytes({0xFF, 0x7F})},
        // 24-bit colour kept in 32-bit words (the line says 4 bytes).
        {"24 in 32", fb_layout_of(24, 3200, 800, {16, 8}, {8, 8}, {0, 8}, false), 0x123456,
         bytes({0x56, 0x34, 0x12, 0x00})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.color));
        if (c.layout.bits != 24 || c.layout.bytes != 4) {
            EXPECT_EQ(fb_layout_name(c.layout), c.name);
        }
        for (const std::string &px : put_row(c.layout, c.color))
            ASSERT_EQ(px, c.stored);
    }
}

TEST(FbLayout, OnlyWhatCannotShowTrueColourIsRefused)
{
    EXPECT_EQ(fb_layout_unshowable(kRgb565), nullptr);
    EXPECT_EQ(fb_layout_unshowable(kRgb888), nullptr);
    EXPECT_NE(fb_layout_unshowable(layout(8, 1, {0, 3}, {3, 3}, {6, 2})), nullptr);
    FbLayout palette = kRgb565;
    palette.palette = true;
    EXPECT_NE(fb_layout_unshowable(palette), nullptr);
    EXPECT_NE(fb_layout_unshowable(layout(16, 2, {8, 8}, {4, 8}, {0, 5})), nullptr) << "overlapping colours";
}

// A 3x2 surface a b c / d e f on a display of 32-bit XRGB, turned.
TEST(FbLayout, TurnedPutPlacesEveryPixel)
{
    const std::vector<uint32_t> src = {0xa, 0xb, 0xc, 0xd, 0xe, 0xf};
    const struct {
        int rotation;
        int w, h;  // the display's
        std::vector<uint32_t> shown;
    } cases[] = {
        {0, 3, 2, {0xa, 0xb, 0xc, 0xd, 0xe, 0xf}},
        {90, 2, 3, {0xd, 0xa, 0xe, 0xb, 0xf, 0xc}},
        {180, 3, 2, {0xf, 0xe, 0xd, 0xc, 0xb, 0xa}},
        {270, 2, 3, {0xc, 0xf, 0xb, 0xe, 0xa, 0xd}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.rotation);
        std::vector<uint32_t> dst(6, 0);
        fb_layout_put({src.data(), 3, 3, 2},
                      {reinterpret_cast<unsigned char *>(dst.data()), size_t(c.w) * 4, kXrgb8888}, c.rotation,
                      {0, 0, 3, 2});
        EXPECT_EQ(dst, c.shown);
        // Only the rectangle put (the pixel e) changes.
        std::vector<uint32_t> one(6, 0);
        fb_layout_put({src.data(), 3, 3, 2},
                      {reinterpret_cast<unsigned char *>(one.data()), size_t(c.w) * 4, kXrgb8888}, c.rotation,
                      {1, 1, 1, 1});
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(one[i], c.shown[i] == 0xe ? 0xeu : 0u) << i;
    }
}

// Drawing through the library on a turned 16-bit display: the programs see
// the turned size, and a fill shows at once, turned, in the display's layout.
TEST(FbLayout, DrawingCallPutsItsRectangleTurned)
{
    std::vector<uint16_t> shown(480 * 800, 0);
    fb_use_display_memory(reinterpret_cast<unsigned char *>(shown.data()), shown.size() * 2, 480, 800, 480 * 2, kRgb565,
                          90);
    EXPECT_EQ(fb_get_w(), 800);
    EXPECT_EQ(fb_get_h(), 480);
    fb_fill(0, 0, 2, 1, 0xFF0000);
    // The surface's top row is the display's right-hand column.
    EXPECT_EQ(shown[0 * 480 + 479], 0xF800);
    EXPECT_EQ(shown[1 * 480 + 479], 0xF800);
    EXPECT_EQ(shown[2 * 480 + 479], 0);
    EXPECT_EQ(shown[0 * 480 + 478], 0);
    fb_use_display_memory(nullptr, 0, 0, 0, 0, kXrgb8888, 0);
}

// ---- Against a plain reference converter -------------------------------------

// Each colour's top bits at its offset, written from the layout's record
// alone, one pixel at a time; on 32-bit XRGB the word as it is, as the
// programs store it when they draw straight into such a display.
std::string reference_pixel(const FbLayout &l, uint32_t xrgb)
{
    const auto field = [&](int shift, FbChannel c) { return ((xrgb >> shift) & 0xFFu) >> (8 - c.length) << c.offset; };
    const uint32_t v = l == kXrgb8888 ? xrgb : field(16, l.red) | field(8, l.green) | field(0, l.blue);
    std::string px;
    for (int i = 0; i < l.bytes; ++i)
        px += static_cast<char>(v >> (8 * i) & 0xFF);
    return px;
}

// Words with every byte in play (the top one too: it must not reach the
// display), different from pixel to pixel.
std::vector<uint32_t> mixed_words(size_t n, uint32_t seed)
{
    std::vector<uint32_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint32_t &w : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        w = x;
    }
    return v;
}

constexpr unsigned char kUntouched = 0x5A;

// A display of w x h pixels of the layout, each line padded past its
// pixels, every byte kUntouched to start with.
struct Display {
    FbLayout layout;
    int w, h;
    size_t line;
    std::vector<unsigned char> mem;
    Display(const FbLayout &l, int w_, int h_)
          : layout(l), w(w_), h(h_), line(size_t(w_ * l.bytes + 8)), mem(line * size_t(h_), kUntouched)
    { }
    std::string pixel(int x, int y) const
    {
        return {reinterpret_cast<const char *>(&mem[size_t(y) * line + size_t(x * layout.bytes)]),
                size_t(layout.bytes)};
    }
    // Every pixel is the reference conversion of its surface word where the
    // rectangle (clipped to the surface) covers it, else untouched; the
    // padding of every line untouched. Returns the first difference.
    std::string differs(const std::vector<uint32_t> &surface, int sw, int sh, int rotation, FbRect r) const
    {
        std::vector<std::string> want(size_t(w) * size_t(h), std::string(size_t(layout.bytes), char(kUntouched)));
        for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, sh); ++y)
            for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, sw); ++x) {
                const auto [px, py] = turned_position(rotation, sw, sh, x, y);
                want[size_t(py) * size_t(w) + size_t(px)] =
                    reference_pixel(layout, surface[size_t(y) * size_t(sw) + size_t(x)]);
            }
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x)
                if (pixel(x, y) != want[size_t(y) * size_t(w) + size_t(x)])
                    return "pixel " + std::to_string(x) + "," + std::to_string(y);
            for (size_t b = size_t(w * layout.bytes); b < line; ++b)
                if (mem[size_t(y) * line + b] != kUntouched)
                    return "padding of row " + std::to_string(y);
        }
        return "";
    }
};

const struct NamedLayout {
    const char *name;
    FbLayout layout;
} kLayouts[] = {
    {"XRGB8888", kXrgb8888}, {"XBGR8888", kXbgr},
    {"RGB565", kRgb565},     {"BGR565", kBgr565},
    {"RGB888", kRgb888},     {"BGR888", kBgr888},
    {"XRGB1555", kXrgb1555}, {"24 in 32", fb_layout_of(24, 4 * 45, 45, {16, 8}, {8, 8}, {0, 8}, false)},
};

// Every layout and rotation, on a surface whose sides are not multiples of
// the routines' blocks, for the whole surface and for rectangles inside it,
// on whole blocks away from the corner, and clipped at its edges.
TEST(FbLayout, EveryPutMatchesTheReference)
{
    constexpr int kW = 45, kH = 35;
    const std::vector<uint32_t> surface = mixed_words(size_t(kW) * kH, 7);
    const FbRect rects[] = {
        {0, 0, kW, kH}, {3, 5, 17, 9}, {8, 8, 16, 24}, {-4, 13, 60, 30}, {kW - 1, 0, 5, kH}, {20, 30, 1, 1},
    };
    for (const NamedLayout &nl : kLayouts)
        for (int rotation : {0, 90, 180, 270})
            for (const FbRect &r : rects) {
                SCOPED_TRACE(testing::Message() << nl.name << " turned " << rotation << ", rectangle " << r.x << ","
                                                << r.y << " " << r.w << "x" << r.h);
                const bool sideways = rotation == 90 || rotation == 270;
                Display d(nl.layout, sideways ? kH : kW, sideways ? kW : kH);
                fb_layout_put({surface.data(), kW, kW, kH}, {d.mem.data(), d.line, nl.layout}, rotation, r);
                EXPECT_EQ(d.differs(surface, kW, kH, rotation, r), "");
            }
}

// The copy of a picture's row with its put: the surface gets the words, the
// display their conversion, and nothing past either row is written.
TEST(FbLayout, CopyPutStoresTheWordsAndTheirConversion)
{
    for (const NamedLayout &nl : kLayouts)
        for (size_t n : {size_t(1), size_t(7), size_t(15), size_t(16), size_t(17), size_t(40), size_t(803)}) {
            SCOPED_TRACE(testing::Message() << nl.name << ", " << n << " words");
            const std::vector<uint32_t> src = mixed_words(n, uint32_t(n));
            std::vector<uint32_t> surface(n + 3, 0xDEADBEEFu);
            Display d(nl.layout, int(n) + 3, 1);
            fb_layout_copy_put(nl.layout)(nl.layout, src.data(), surface.data(), d.mem.data(), n);
            EXPECT_TRUE(std::equal(src.begin(), src.end(), surface.begin()));
            EXPECT_EQ(std::count(surface.begin() + std::ptrdiff_t(n), surface.end(), 0xDEADBEEFu), 3);
            std::vector<uint32_t> as_surface(n + 3, 0);
            std::copy(src.begin(), src.end(), as_surface.begin());
            EXPECT_EQ(d.differs(as_surface, int(n) + 3, 1, 0, {0, 0, int(n), 1}), "");
        }
}

// Drawing calls on a converted display, upright and turned: a picture
// clipped at the surface's edges, under a fill drawn before it and over one
// drawn after it in the same call, leaves the display showing the surface
// exactly, converted and turned.
TEST(FbLayout, PicturesOnAConvertedDisplayShowTheSurface)
{
    constexpr int kW = 61, kH = 37;  // the surface's
    const std::vector<uint32_t> picture = mixed_words(40 * 30, 3);
    for (const NamedLayout &nl : {kLayouts[1], kLayouts[2], kLayouts[3], kLayouts[4]})
        for (int rotation : {0, 90, 180, 270}) {
            SCOPED_TRACE(testing::Message() << nl.name << " turned " << rotation);
            const bool sideways = rotation == 90 || rotation == 270;
            Display d(nl.layout, sideways ? kH : kW, sideways ? kW : kH);
            fb_use_display_memory(d.mem.data(), d.mem.size(), d.w, d.h, int(d.line), nl.layout, rotation);
            ASSERT_EQ(fb_get_w(), kW);
            ASSERT_EQ(fb_get_h(), kH);
            {
                const FbDrawCall call;
                fb_fill(0, 0, kW, kH, 0x336699);
                show_bmp(picture.data(), 40, 30, 30, 20);  // cut at the right and the bottom
                fb_fill(35, 25, 4, 3, 0xFFEE00);
                show_bmp(picture.data(), 40, 30, -7, -5);  // cut at the left and the top
            }
            show_bmp(picture.data(), 40, 30, 2, 30);  // a call of its own
            const FbState fb = fb_state();
            std::vector<uint32_t> surface(fb.map, fb.map + size_t(kW) * kH);
            // The surface itself holds the pictures and the fills.
            EXPECT_EQ(surface[size_t(36) * kW + 0], 0x336699u);
            EXPECT_EQ(surface[size_t(26) * kW + 36], 0xFFEE00u);
            EXPECT_EQ(surface[size_t(30) * kW + 2], picture[0]);
            EXPECT_EQ(surface[size_t(0) * kW + 0], picture[size_t(5) * 40 + 7]);
            EXPECT_EQ(d.differs(surface, kW, kH, rotation, {0, 0, kW, kH}), "");
            fb_use_display_memory(nullptr, 0, 0, 0, 0, kXrgb8888, 0);
        }
}

}  // namespace
