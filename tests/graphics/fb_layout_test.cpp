// The display layouts' converters and the turned put: the exact bytes each
// layout stores for a colour, and where each surface pixel lands on a
// display turned by each rotation.
#include "fb_layout.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device.h"
#include "internal/fb_peek.h"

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

}  // namespace
