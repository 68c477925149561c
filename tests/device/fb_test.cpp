// Framebuffer surface: pixel and clipping rules, rounded corners, reset and
// close, and geometry that a driver reports wrongly.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "device_files.h"
#include "fb_peek.h"
#include "fb_surface.h"
#include "model/sim_root.h"

using boardsim::FbFormat;
using boardsim::FbGeometry;
using boardsim::FbPut;
using boardsim::SimRoot;

namespace {

// Red fills bits 16 to 23 of the surface's 32-bit word. It is not zero, so coloured() and
// row_span() see it, and the bytes expected of converted formats further down are worked out from
// it.
constexpr uint32_t red = 0xFF0000;

// Half-open on the right and at the bottom: {790, 470, 10, 10} covers columns 790 to 799. An empty
// {} has width and height 0 and so contains no point, which is how the tables say that nothing may
// be drawn.
struct Rect {
    int x, y, w, h;
    // The sums are plain int, so ask this of the clipped, expected rectangles. An argument such as
    // x = INT32_MAX - 5 with w = 100 would overflow here.
    bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// Reads the surface memory directly and checks no bounds, so the caller must stay inside the
// mapping. The line length counts bytes: with 3200 a line, (799, 479) is at 479 * 3200 + 4 * 799 =
// 1535996, the last word of 1536000 bytes. The state is fetched on each call, so a stride changed
// by a reset is followed.
uint32_t pixel(int x, int y)
{
    const FbState fb = fb_state();
    const auto *base = reinterpret_cast<const unsigned char *>(fb.map);
    return *reinterpret_cast<const uint32_t *>(base + static_cast<size_t>(y) * fb.line + 4 * static_cast<size_t>(x));
}

// The visible screen, row by row.
std::vector<uint32_t> screen()
{
    // Walks the visible size, not the clipped one, so it suits surfaces whose whole screen is
    // mapped. Where the stride or the memory is short, use pixel() inside the clip instead.
    std::vector<uint32_t> out;
    const FbState fb = fb_state();
    for (int y = 0; y < fb.h; ++y)
        for (int x = 0; x < fb.w; ++x)
            out.push_back(pixel(x, y));
    return out;
}

// Counts words that are not zero, so black is the background and a cleared screen gives 0. It
// cannot tell one colour from another.
long coloured()
{
    const auto s = screen();
    return std::count_if(s.begin(), s.end(), [](uint32_t p) { return p != 0; });
}

// Columns of row y that hold a colour, as [first, last]; {-1, -1} when none.
std::pair<int, int> row_span(int y)
{
    // first is set once and last moves on with each coloured pixel, so a gap inside the span goes
    // unnoticed. The tests that need solid rows compare pixel counts or whole screens.
    int first = -1, last = -1;
    for (int x = 0; x < fb_state().w; ++x) {
        if (pixel(x, y) != 0) {
            if (first < 0)
                first = x;
            last = x;
        }
    }
    return {first, last};
}

// An empty string passes too, so a test that needs the bytes to be there has to check the length
// separately.
bool all_zero(const std::string &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

// The zeros are also what a missing or empty pan file reads as, because the extraction then leaves
// the fields alone. A display that was not panned thus compares as 0 pans.
struct Pan {
    unsigned x = 0, y = 0, pans = 0;
};

// The file holds the x offset, the y offset and a running count of pans, in that order. The reset
// test writes the same three numbers to play another program.
Pan read_pan(const SimRoot &root)
{
    Pan p;
    std::ifstream in(root.host("/dev/fb0.pan"));
    in >> p.x >> p.y >> p.pans;
    return p;
}

// The fields are the bits per pixel, then the bit offsets of red, green and blue, then optionally
// their lengths. The default is the surface's own layout: 32 bits, red at 16, green at 8, blue at
// 0.
constexpr FbFormat xrgb{};
// Full red is five one-bits at offset 11, 0x1F << 11 = 0xF800, which lies in memory as the bytes
// 00 F8.
constexpr FbFormat rgb565{16, 11, 5, 0};
constexpr FbFormat bgr{32, 0, 8, 16};
constexpr FbFormat palette{8, 0, 0, 0};
// The lengths are spelled out because 16 bits alone would give green six bits. Full red is 0x1F <<
// 10 = 0x7C00, in memory 00 7C.
constexpr FbFormat xrgb1555{16, 10, 5, 0, 5, 5, 5};
constexpr FbFormat rgb888{24, 16, 8, 0};

// An 800x480 display in the format, with lines as long as its depth makes them.
FbGeometry display(FbFormat format, FbPut put)
{
    FbGeometry g;
    // The line length is in bytes: 16 bits give 1600, 24 give 2400 and 8 give 800. Multiplying
    // before dividing keeps the result exact.
    g.line_length = 800 * format.bits_per_pixel / 8;
    g.format = format;
    g.put = put;
    return g;
}

// The whole expected message, newline included. The name in front is the call that found the
// display, fb_open or fb_reset, and the rest is the same for both.
std::string refusal(const char *who, FbFormat f)
{
    return std::string(who) + ": the display has " + std::to_string(f.bits_per_pixel) + " bits per pixel (red at " +
           std::to_string(f.red) + ", green at " + std::to_string(f.green) + ", blue at " + std::to_string(f.blue) +
           "), a palette or monochrome display; these programs draw 32-bit pixels with red at 16, green at 8, "
           "blue at 0, or convert them to 15 to 32 bits of true colour\n";
}

// GoogleTest allows one stderr capture at a time, so do not call this while another capture is
// running.
std::string reset_stderr()
{
    testing::internal::CaptureStderr();
    fb_reset();
    return testing::internal::GetCapturedStderr();
}

// The surface is one state for the whole process, so each test opens it afresh on its own
// simulated root and closes it again. TearDown runs before root is destroyed, so the close still
// finds the root's files.
class Fb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must come before fb_open, which otherwise would not look for its device under this root.
        root.export_env();
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise read
        // pixels through a null map.
        ASSERT_EQ(fb_open(), 0);
    }
    // The result is ignored because a test may have closed the surface already, and a second close
    // returns -1.
    void TearDown() override { fb_close(); }

    SimRoot root;
};

TEST_F(Fb, OpenShowsFirstPageAndBlackScreen)
{
    EXPECT_EQ(fb_get_w(), 800);
    EXPECT_EQ(fb_get_h(), 480);
    EXPECT_EQ(fb_state().clip_w, 800);
    EXPECT_EQ(fb_state().clip_h, 480);
    EXPECT_EQ(read_pan(root).y, 0u);
    // Opening pans exactly once, so a display left on another page by an earlier program is
    // brought back to the first.
    EXPECT_EQ(read_pan(root).pans, 1u);
    EXPECT_EQ(coloured(), 0);
}

TEST_F(Fb, PutWritesOnlyOnScreen)
{
    // The edge cases sit one step either side of the screen. With 3200-byte lines an unchecked put
    // at (800, 0) would land on (0, 1), and the count of coloured pixels would show it.
    const struct {
        int x, y;
        bool written;
    } cases[] = {{0, 0, true},   {799, 479, true}, {800, 0, false},  {0, 480, false},
                 {-1, 0, false}, {0, -1, false},   {800, 480, false}};
    for (const auto &c : cases) {
        fb_clear();
        fb_put(c.x, c.y, red);
        EXPECT_EQ(coloured(), c.written ? 1 : 0) << c.x << "," << c.y;
        if (c.written) {
            EXPECT_EQ(pixel(c.x, c.y), red);
        }
    }
}

TEST_F(Fb, FillIsClippedToScreen)
{
    // A negative start shortens the size: x = -10 with w = 20 leaves columns 0 to 9. The INT32_MAX
    // rows have right edges that do not fit in 32 bits, and the clipping must still give nothing
    // for the first and 800 - 10 = 790 columns for the second.
    const struct {
        Rect arg;
        Rect expect;
    } cases[] = {
        {{-10, -10, 20, 20}, {0, 0, 10, 10}},
        {{790, 470, 50, 50}, {790, 470, 10, 10}},
        {{100, 50, 30, 20}, {100, 50, 30, 20}},
        {{100, 50, 0, 20}, {}},
        {{100, 50, 30, -1}, {}},
        {{-40, 0, 40, 10}, {}},
        {{800, 0, 10, 10}, {}},
        {{0, -10, 10, 10}, {}},
        {{0, 480, 10, 10}, {}},
        {{INT32_MAX - 5, 0, 100, 10}, {}},
        {{10, 10, INT32_MAX, 5}, {10, 10, 790, 5}},
    };
    for (const auto &c : cases) {
        fb_clear();
        fb_fill(c.arg.x, c.arg.y, c.arg.w, c.arg.h, red);
        // Counts mistakes both ways, a red pixel outside the expected rectangle and a missing one
        // inside it, so 0 means an exact match.
        long wrong = 0;
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 800; ++x)
                wrong += (pixel(x, y) == red) != c.expect.contains(x, y);
        EXPECT_EQ(wrong, 0) << c.arg.x << "," << c.arg.y << " " << c.arg.w << "x" << c.arg.h;
    }
}

TEST_F(Fb, RoundedFillEqualsPlainFillWhenNoRadius)
{
    // Radius 0 or below, and width 1 (effective radius 0).
    const struct {
        // The radius is cut to half the shorter side in whole numbers, so a side of 1 gives 1 / 2
        // = 0 and square corners even when 8 is asked for.
        Rect r;
        int radius;
    } cases[] = {{{10, 20, 50, 30}, 0}, {{10, 20, 50, 30}, -5}, {{40, 40, 1, 30}, 8}, {{40, 40, 30, 1}, 8}};
    for (const auto &c : cases) {
        fb_clear();
        fb_fill(c.r.x, c.r.y, c.r.w, c.r.h, red);
        const auto plain = screen();
        fb_clear();
        fb_fill_rounded(c.r.x, c.r.y, c.r.w, c.r.h, c.radius, red);
        EXPECT_EQ(screen(), plain) << "radius " << c.radius << " width " << c.r.w;
    }
}

TEST_F(Fb, RoundedCornersOfSmallRadii)
{
    // The expected counts fit this rule: a corner pixel stays when dx * dx + dy * dy <= r * r,
    // measured from the pixel r - 1 in from both edges. For r = 3 the outermost pixel gives 4 + 4
    // = 8, within 9, so nothing is lost. For r = 4 it gives 9 + 9 = 18, beyond 16, and the four
    // corners go.
    for (int r = 1; r <= 3; ++r) {
        fb_clear();
        fb_fill_rounded(0, 0, 100, 100, r, red);
        EXPECT_EQ(coloured(), 10000) << "radius " << r;
    }
    // Radius 5 keeps the pixels at distance exactly 5 (3-4-5), so it too
    // loses only the outermost corner pixel.
    for (int r : {4, 5}) {
        fb_clear();
        fb_fill_rounded(0, 0, 100, 100, r, red);
        EXPECT_EQ(coloured(), 10000 - 4) << "radius " << r;
        for (auto [x, y] : {std::pair{0, 0}, {99, 0}, {0, 99}, {99, 99}})
            EXPECT_EQ(pixel(x, y), 0u) << x << "," << y;
    }
}

TEST_F(Fb, RoundedCornerRowsAndDisc)
{
    fb_fill_rounded(0, 0, 100, 100, 12, red);
    // On the top row dy is 11, and 144 - 121 = 23 leaves room for dx up to 4. The row therefore
    // starts at 11 - 4 = 7 and, mirrored, ends at 99 - 7 = 92.
    EXPECT_EQ(row_span(0), std::pair(7, 92));
    EXPECT_EQ(pixel(0, 0), 0u);
    EXPECT_EQ(row_span(50), std::pair(0, 99));

    fb_clear();
    // A radius of half the side leaves no straight edge. On the first row dy is 29, and 900 - 841
    // = 59 allows dx up to 7, so the span starts at 100 + 29 - 7 = 122. The last row must mirror
    // it, and row 160 is the first one below the shape.
    fb_fill_rounded(100, 100, 60, 60, 30, red);
    EXPECT_EQ(row_span(100), std::pair(122, 137));
    EXPECT_EQ(row_span(130), std::pair(100, 159));
    EXPECT_EQ(row_span(159), std::pair(122, 137));
    EXPECT_EQ(row_span(160), std::pair(-1, -1));
}

TEST_F(Fb, RoundedRadiusIsCutToHalfTheShorterSide)
{
    // The shorter side is 40, so a radius of 50 is cut to 20 and must draw the same pixels as
    // asking for 20 outright.
    fb_fill_rounded(0, 0, 100, 40, 50, red);
    const auto big = screen();
    fb_clear();
    fb_fill_rounded(0, 0, 100, 40, 20, red);
    EXPECT_EQ(screen(), big);
    EXPECT_EQ(row_span(20), std::pair(0, 99));
}

TEST_F(Fb, RoundedFillIsClippedLikeEverythingElse)
{
    // The rectangle reaches 50 pixels past each edge of the screen and the corners are only 40
    // deep, so the rounding falls wholly outside and the screen is filled.
    fb_fill_rounded(-50, -50, 900, 600, 40, red);
    EXPECT_EQ(coloured(), 800L * 480);
}

TEST_F(Fb, ResetPansBackAndClearsButKeepsMapping)
{
    // A second page has to exist before a pan to row 480 makes sense. The first reset takes up
    // that geometry, and the base pointer noted after it must survive the second.
    FbGeometry two_pages;
    two_pages.pages = 2;
    root.set_geometry(two_pages);
    fb_reset();
    uint32_t *const base = fb_state().map;
    fb_fill(0, 0, 800, 480, red);
    // Another program pans to the second page and draws.
    std::ofstream(root.host("/dev/fb0.pan")) << "3 480 7\n";
    fb_reset();
    EXPECT_EQ(fb_state().map, base);
    EXPECT_EQ(coloured(), 0);
    const Pan p = read_pan(root);
    // The reset moves the display back vertically only, so the other program's x offset stays. The
    // count goes from 7 to 8, which is one pan for the reset.
    EXPECT_EQ(p.x, 3u);
    EXPECT_EQ(p.y, 0u);
    EXPECT_EQ(p.pans, 8u);
}

TEST_F(Fb, CloseLeavesBlackAndLaterDrawingDoesNothing)
{
    fb_fill(0, 0, 800, 480, red);
    EXPECT_EQ(fb_close(), 0);
    EXPECT_EQ(fb_state().fd, -1);
    EXPECT_EQ(fb_state().map, nullptr);
    EXPECT_EQ(fb_close(), -1);
    // Taken after the close, so that whatever the close did to the display is not counted against
    // the calls below.
    const unsigned pans = read_pan(root).pans;
    fb_put(1, 1, red);
    fb_fill(0, 0, 800, 480, red);
    fb_fill_rounded(0, 0, 800, 480, 10, red);
    fb_clear();
    fb_reset();
    EXPECT_EQ(read_pan(root).pans, pans);
    // The memory was all red before the close, so black here shows both that the close cleared it
    // and that the later drawing did not reach it.
    EXPECT_TRUE(all_zero(read_file(root.host("/dev/fb0"))));
}

TEST(FbClosed, DrawingBeforeOpenChangesNothing)
{
    SimRoot root;
    root.export_env();
    // Depends on the tests before it having closed the surface, since the state is shared by the
    // whole process.
    ASSERT_EQ(fb_state().map, nullptr);
    fb_put(0, 0, red);
    fb_fill(0, 0, 800, 480, red);
    fb_fill_rounded(0, 0, 800, 480, 10, red);
    fb_clear();
    fb_reset();
    EXPECT_EQ(read_pan(root).pans, 0u);
    EXPECT_TRUE(all_zero(read_file(root.host("/dev/fb0"))));
}

// Geometry whose stride or memory length is short of the visible screen:
// drawing the whole screen must stay inside what was mapped.
TEST(FbGeometry, DrawingStaysInsideShortMapping)
{
    // The clip width is the smaller of 800 and the line length in pixels, so 400 * 4 bytes give
    // 400. The clip height is the number of whole lines the memory holds: 801 * 4 * 100 + 40 bytes
    // give 100, and the 40 bytes left over make no row. A line length of 0 leaves nothing to draw
    // on.
    const struct {
        FbGeometry geom;
        int clip_w, clip_h;
    } cases[] = {
        {{800, 480, 400 * 4, 1, 0}, 400, 480},
        {{800, 480, 800 * 4, 1, 800 * 4 * 100}, 800, 100},
        {{800, 480, 801 * 4, 1, 801 * 4 * 100 + 40}, 800, 100},
        {{800, 480, 0, 1, 800 * 4 * 480}, 0, 0},
    };
    for (const auto &c : cases) {
        SimRoot root(c.geom);
        root.export_env();
        ASSERT_EQ(fb_open(), 0);
        EXPECT_EQ(fb_get_w(), 800);
        EXPECT_EQ(fb_get_h(), 480);
        EXPECT_EQ(fb_state().clip_w, c.clip_w);
        EXPECT_EQ(fb_state().clip_h, c.clip_h);
        fb_fill(0, 0, 800, 480, red);
        fb_fill_rounded(0, 0, 800, 480, 30, red);
        fb_put(799, 479, red);
        // The last pixel inside the clip must still be writable. With an empty clip this becomes a
        // put at (-1, -1), which has to be ignored, and the pixel is not read back.
        fb_put(c.clip_w - 1, c.clip_h - 1, 0x123456);
        if (c.clip_w > 0) {
            EXPECT_EQ(pixel(c.clip_w - 1, c.clip_h - 1), 0x123456u);
        }
        fb_close();
        EXPECT_EQ(read_file(root.host("/dev/fb0")).size(), c.geom.memory_length());
    }
}

// The part of a rectangle that pictures and text may write, on a 10x6
// surface of 12-word lines: where it starts, its size and its rows.
TEST(FbSurface, AreaIsTheRectangleCutToTheSurface)
{
    // Too large for 32 bits, so the cutting has to be done in 64-bit arithmetic.
    constexpr long long kFar = 1LL << 40;
    std::vector<uint32_t> mem(12 * 6);
    // Ten visible words in lines of twelve leave two words of padding, so a mistake between width
    // and stride shows up in the row addresses.
    const FbSurface surface(reinterpret_cast<unsigned char *>(mem.data()), 12 * 4, 10, 6);
    const struct {
        long long x, y, w, h;
        // For example {-3, -2, 5, 4} loses three columns and two rows, which leaves 2 by 2 at the
        // origin. {8, 5, 5, 5} keeps columns 8 and 9 of the last row.
        long long left, top, cols, rows;  // all 0: empty
    } cases[] = {
        {0, 0, 10, 6, 0, 0, 10, 6},     {2, 1, 3, 2, 2, 1, 3, 2}, {-3, -2, 5, 4, 0, 0, 2, 2},
        {8, 5, 5, 5, 8, 5, 2, 1},       {9, 5, 1, 1, 9, 5, 1, 1}, {-kFar, 2, 2 * kFar, 1, 0, 2, 10, 1},
        {10, 0, 1, 1, 0, 0, 0, 0},      {0, 6, 1, 1, 0, 0, 0, 0}, {-1, 0, 1, 6, 0, 0, 0, 0},
        {0, -1, 10, 1, 0, 0, 0, 0},     {3, 3, 0, 2, 0, 0, 0, 0}, {3, 3, 2, -1, 0, 0, 0, 0},
        {kFar, kFar, 5, 5, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << ", " << c.w << " x " << c.h);
        const FbArea area = surface.area(c.x, c.y, c.w, c.h);
        ASSERT_EQ(area.empty(), c.cols == 0);
        if (area.empty())
            continue;
        EXPECT_EQ(area.left(), c.left);
        EXPECT_EQ(area.top(), c.top);
        EXPECT_EQ(area.cols(), c.cols);
        EXPECT_EQ(area.rows(), c.rows);
        for (long long i = 0; i < area.rows(); ++i)
            EXPECT_EQ(area.row(i), mem.data() + (c.top + i) * 12 + c.left);
        EXPECT_FALSE(area.one_run()) << "rows with padding after them are not back to back";
    }
    // Rows as wide as the lines are one run; an empty surface has no area.
    const FbSurface packed(reinterpret_cast<unsigned char *>(mem.data()), 12 * 4, 12, 6);
    // From -5 a width of 30 covers all twelve columns, so the rows follow each other without a
    // gap. Starting at column 1 leaves one word out of each line, and the run is broken.
    EXPECT_TRUE(packed.area(-5, 2, 30, 3).one_run());
    EXPECT_FALSE(packed.area(1, 2, 30, 3).one_run());
    EXPECT_TRUE(FbSurface().area(0, 0, 800, 480).empty());
}

// The stand-in display of the benchmarks and fuzz targets clips as a mapped
// device does: to the rows its memory holds, and to nothing once forgotten.
TEST(FbSurface, PlainMemoryIsClippedToWhatItHolds)
{
    std::vector<uint32_t> mem(12 * 3, 0);
    // Six rows are announced but 12 * 3 words hold only three, so the clip height becomes 3. The
    // two padding words of each line must stay 0 after the fill.
    fb_use_memory(mem.data(), mem.size() * 4, 10, 6, 12 * 4);
    EXPECT_EQ(fb_state().clip_w, 10);
    EXPECT_EQ(fb_state().clip_h, 3);
    fb_fill(0, 0, 800, 480, red);
    for (size_t i = 0; i < mem.size(); ++i)
        EXPECT_EQ(mem[i], i % 12 < 10 ? red : 0u) << i;
    // The surface must let go of the vector before it is destroyed, or later drawing in this
    // process would write to freed memory.
    fb_use_memory(nullptr, 0, 0, 0, 0);
    const FbState after = fb_state();
    EXPECT_EQ(after.map, nullptr);
    EXPECT_EQ(after.clip_w, 0);
    EXPECT_EQ(after.clip_h, 0);
    // Filled with black over red, so a write that still reached the old memory would change
    // mem[0].
    fb_fill(0, 0, 800, 480, 0);
    EXPECT_EQ(mem[0], red);
}

TEST(FbGeometry, FailedRequestsAtOpenAreReported)
{
    const struct {
        const char *fail;
        const char *message;
    } cases[] = {
        {"vscreeninfo", "FBIOGET_VSCREENINFO: Input/output error\n"},
        {"fscreeninfo", "FBIOGET_FSCREENINFO: Input/output error\n"},
    };
    for (const auto &c : cases) {
        SimRoot root;
        root.export_env();
        root.fail_requests(c.fail);
        const auto [result, err] = with_stderr(fb_open);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(fb_state().fd, -1);
        EXPECT_EQ(fb_state().map, nullptr);
        EXPECT_EQ(fb_state().clip_w, 0);
        // After a failed open there is no map, so drawing must return without touching memory.
        fb_fill(0, 0, 800, 480, red);
    }
}

TEST(FbGeometry, LineLengthOfPartPixelsIsRefused)
{
    // The first three leave remainders of 1 to 3 bytes when divided by 4. The last would be -1 as
    // a signed int, and the message must still print it unsigned. The memory length is given
    // outright so that it does not depend on the odd stride.
    for (unsigned line : {3201u, 3202u, 3203u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(line);
        SimRoot root({800, 480, line, 1, 3200 * 480});
        root.export_env();
        const auto [result, err] = with_stderr(fb_open);
        EXPECT_EQ(result, -1);
        EXPECT_EQ(err, "fb_open: line length " + std::to_string(line) + " is not a whole number of 32-bit pixels\n");
        EXPECT_EQ(fb_state().fd, -1);
        EXPECT_EQ(fb_state().map, nullptr);
        EXPECT_EQ(fb_state().line, 0);
        EXPECT_EQ(fb_state().clip_w, 0);
        fb_fill(0, 0, 800, 480, red);
        EXPECT_TRUE(all_zero(read_file(root.host("/dev/fb0"))));
    }
}

TEST(FbGeometry, FailedMappingIsReported)
{
    // With a line length of 0 and no memory length given there is nothing to map, and mmap refuses
    // a length of 0 with EINVAL. The case with a stride of 0 but real memory, above, does open.
    SimRoot root({800, 480, 0, 1, 0});
    root.export_env();
    const auto [result, err] = with_stderr(fb_open);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "mmap: Invalid argument\n");
    EXPECT_EQ(fb_state().fd, -1);
    EXPECT_EQ(fb_state().map, nullptr);
}

TEST(FbGeometry, FailedPanIsTolerated)
{
    SimRoot root;
    root.export_env();
    root.fail_requests("pan");
    ASSERT_EQ(fb_open(), 0);
    EXPECT_EQ(fb_get_w(), 800);
    fb_close();
}

TEST_F(Fb, ResetAdoptsOnlyAnsweredRequests)
{
    root.set_geometry({640, 400, 640 * 4, 1, 0});
    // The visible size and the line length come from two separate requests. Here only the second
    // is answered, so the screen stays 800 by 480 while the line shrinks to 640 pixels, and the
    // clip takes the smaller width.
    root.fail_requests("vscreeninfo");
    fb_reset();
    EXPECT_EQ(fb_get_w(), 800);
    EXPECT_EQ(fb_get_h(), 480);
    EXPECT_EQ(fb_state().line, 640 * 4);
    EXPECT_EQ(fb_state().clip_w, 640);

    root.set_geometry({700, 300, 800 * 4, 1, 0});
    // Now the other way round: the visible size becomes 700 by 300, the line stays at 640 pixels,
    // and the clip is 640 by 300.
    root.fail_requests("fscreeninfo");
    fb_reset();
    EXPECT_EQ(fb_get_w(), 700);
    EXPECT_EQ(fb_get_h(), 300);
    EXPECT_EQ(fb_state().line, 640 * 4);
    EXPECT_EQ(fb_state().clip_w, 640);
    EXPECT_EQ(fb_state().clip_h, 300);
}

TEST_F(Fb, ResetKeepsTheGeometryWhenTheNewLineLengthIsPartPixels)
{
    uint32_t *const base = fb_state().map;
    // The visible size in this geometry is usable, but it is not adopted either: a bad line length
    // makes the reset keep all the old values together. The screen is still cleared.
    root.set_geometry({640, 400, 3202, 1, 0});
    fb_fill(0, 0, 800, 480, red);
    fb_reset();
    EXPECT_EQ(fb_state().map, base);
    EXPECT_EQ(fb_get_w(), 800);
    EXPECT_EQ(fb_get_h(), 480);
    EXPECT_EQ(fb_state().line, 3200);
    EXPECT_EQ(fb_state().size, 3200 * 480);
    EXPECT_EQ(fb_state().clip_w, 800);
    EXPECT_EQ(fb_state().clip_h, 480);
    EXPECT_EQ(coloured(), 0);
    // A whole-pixel stride again is taken up.
    root.set_geometry({640, 400, 640 * 4, 1, 0});
    fb_reset();
    EXPECT_EQ(fb_get_w(), 640);
    EXPECT_EQ(fb_state().line, 640 * 4);
}

TEST_F(Fb, LargerMemoryAfterResetIsNotUsedBeyondMapping)
{
    // The mapping is made at open and a reset does not extend it, so this length bounds the
    // drawing from here on. It holds 480 lines, which is why the clip height stays 480 when the
    // driver reports 1000 rows.
    const size_t mapped = fb_state().map_len;
    FbGeometry bigger;
    bigger.pages = 3;
    bigger.yres = 1000;  // more rows than were mapped
    root.set_geometry(bigger);
    fb_reset();
    EXPECT_EQ(fb_state().size, static_cast<int>(bigger.memory_length()));
    EXPECT_EQ(fb_state().map_len, mapped);
    EXPECT_EQ(fb_state().clip_h, 480);
    fb_fill(0, 0, 800, 1000, red);
    fb_clear();
    const std::string bytes = read_file(root.host("/dev/fb0"));
    ASSERT_EQ(bytes.size(), bigger.memory_length());
    EXPECT_TRUE(all_zero(bytes));
}

TEST_F(Fb, SmallerMemoryAfterResetClearsOnlyThatLength)
{
    FbGeometry two_pages;
    two_pages.pages = 2;
    root.set_geometry(two_pages);
    // Closing and opening again is what gets both pages mapped, since a reset keeps the old
    // mapping.
    fb_close();
    ASSERT_EQ(fb_open(), 0);
    ASSERT_EQ(fb_state().map_len, 2u * 800 * 4 * 480);
    auto *second_page = reinterpret_cast<unsigned char *>(fb_state().map) + 800 * 4 * 480;
    // The driver now reports one page: the second is no longer its screen memory.
    root.set_geometry(FbGeometry{});
    for (void (*clear)() : {fb_reset, fb_clear}) {
        // The second page is still mapped, so a clear over the mapped length instead of the
        // reported one would wipe these marker bytes.
        std::fill_n(second_page, 16, 0xAB);
        fb_fill(0, 0, 800, 480, red);
        clear();
        EXPECT_EQ(coloured(), 0);
        EXPECT_TRUE(std::all_of(second_page, second_page + 16, [](unsigned char b) { return b == 0xAB; }));
    }
}

// The programs store 32-bit XRGB words: a display in another format is asked
// once to switch; one that keeps a true-colour layout is drawn converted, and
// only one that cannot show true colour is refused.
TEST(FbFormat, OpenSwitchesConvertsOrRefuses)
{
    // The bytes are in little-endian order, so red at bit 16 is the third byte and red at bit 0
    // the first. The strings carry their lengths because they contain zero bytes.
    const struct {
        FbFormat format;
        FbPut put;
        bool opens;
        // The display's bytes of the last pixel after a red one is drawn there.
        std::string last;
    } cases[] = {
        {xrgb, FbPut::refuse, true, std::string("\0\0\xFF\0", 4)},
        {rgb565, FbPut::accept, true, std::string("\0\0\xFF\0", 4)},
        {rgb565, FbPut::refuse, true, std::string("\0\xF8", 2)},
        // Answered, but the driver kept its format: the read back decides.
        {rgb565, FbPut::ignore, true, std::string("\0\xF8", 2)},
        {bgr, FbPut::refuse, true, std::string("\xFF\0\0\0", 4)},
        {xrgb1555, FbPut::refuse, true, std::string("\0\x7C", 2)},
        {rgb888, FbPut::refuse, true, std::string("\0\0\xFF", 3)},
        {palette, FbPut::refuse, false, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.format.bits_per_pixel) + " bpp, red at " + std::to_string(c.format.red) +
                     ", put " + std::to_string(static_cast<int>(c.put)));
        SimRoot root(display(c.format, c.put));
        root.export_env();
        const auto [result, err] = with_stderr(fb_open);
        // A display already in the surface's format is not asked at all; any other gets exactly
        // one request, even when it is then refused.
        const std::vector<FbFormat> asked = c.format == xrgb ? std::vector<FbFormat>{} : std::vector{xrgb};
        EXPECT_EQ(root.format_requests(), asked);
        if (c.opens) {
            EXPECT_EQ(result, 0);
            EXPECT_EQ(err, "");
            // The surface is 32-bit XRGB whatever the display keeps.
            EXPECT_EQ(fb_state().line, 3200);
            EXPECT_EQ(fb_state().clip_w, 800);
            EXPECT_EQ(fb_state().clip_h, 480);
            // The last row lies in the memory the switch made room for.
            fb_put(799, 479, red);
            const std::string shown = read_file(root.host("/dev/fb0"));
            // The length of the expected bytes is also the size of a display pixel, so this is the
            // end of pixel 384000 whatever the depth. Checking the file size first keeps substr
            // within the string.
            const size_t end = size_t(800 * 480) * c.last.size();
            ASSERT_GE(shown.size(), end);
            EXPECT_EQ(shown.substr(end - c.last.size(), c.last.size()), c.last);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_EQ(err, refusal("fb_open", c.format));
            EXPECT_EQ(fb_state().fd, -1);
            EXPECT_EQ(fb_state().map, nullptr);
            EXPECT_EQ(fb_state().clip_w, 0);
        }
        fb_close();
    }
}

// The geometry file as the interposer reads it: a colour's length where the
// depth does not imply it ("OFFSET/LENGTH"), the older lines as they were,
// and the model writes and reads the same lines.
TEST(FbFormat, GeometryLineGivesTheDriversRecords)
{
    const struct {
        const char *line;
        unsigned bits, red, red_length, green, green_length, blue, blue_length;
    } cases[] = {
        {"800 480 3200 1536000", 32, 16, 8, 8, 8, 0, 8},
        {"800 480 1600 768000 16 11 5 0 refuse", 16, 11, 5, 5, 6, 0, 5},
        {"800 480 1600 768000 16 10/5 5/5 0/5 refuse", 16, 10, 5, 5, 5, 0, 5},
        {"800 480 2400 1152000 24 0 8 16 ignore", 24, 0, 8, 8, 8, 16, 8},
        {"800 480 3200 1536000 32 16/6 8 0/4", 32, 16, 6, 8, 8, 0, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const auto parsed = boardsim::parse_fb_geometry(c.line);
        ASSERT_TRUE(parsed.has_value());
        // Writing the parsed geometry must give the line back. The last case names no answer to a
        // format request and is not plain XRGB, because its lengths differ, so the text gains the
        // default "accept".
        EXPECT_EQ(boardsim::fb_geometry_text(*parsed),
                  std::string(c.line) + (parsed->put == FbPut::accept && parsed->format != xrgb ? " accept\n" : "\n"));
        SimRoot root(*parsed);
        fb_var_screeninfo var{};
        root.export_env();
        const int dev = open("/dev/fb0", O_RDWR);
        ASSERT_GE(dev, 0);
        ASSERT_EQ(ioctl(dev, FBIOGET_VSCREENINFO, &var), 0);
        close(dev);
        EXPECT_EQ(var.bits_per_pixel, c.bits);
        EXPECT_EQ(var.red.offset, c.red);
        EXPECT_EQ(var.red.length, c.red_length);
        EXPECT_EQ(var.green.offset, c.green);
        EXPECT_EQ(var.green.length, c.green_length);
        EXPECT_EQ(var.blue.offset, c.blue);
        EXPECT_EQ(var.blue.length, c.blue_length);
    }
    // A length of 0, a slash with no length after it and a line cut off after three numbers are
    // all refused.
    for (const char *bad : {"800 480 1600 768000 16 10/0 5 0", "800 480 1600 768000 16 10/ 5 0", "800 480 1600"})
        EXPECT_FALSE(boardsim::parse_fb_geometry(bad).has_value()) << bad;
}

// A game that leaves the display at 16 bits a pixel: the reset switches it
// back, or draws converted on a driver that keeps 16 bits; a display left in
// a palette mode is drawn on not at all (left black) until a later reset
// finds one it can show.
TEST_F(Fb, ResetAfterAGameLeftAnotherFormat)
{
    EXPECT_EQ(reset_stderr(), "");
    EXPECT_TRUE(root.format_requests().empty());
    const struct {
        FbFormat format;
        FbPut put;
    } cases[] = {{rgb565, FbPut::accept}, {rgb565, FbPut::refuse}, {palette, FbPut::refuse}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.format.bits_per_pixel) + " bpp, put " + std::to_string(static_cast<int>(c.put)));
        // Drawn red first, so that the black found after the reset is the reset's own work.
        fb_fill(0, 0, 800, 480, red);
        root.set_geometry(display(c.format, c.put));
        const std::string err = reset_stderr();
        EXPECT_EQ(root.format_requests().back(), xrgb);
        const std::string cleared = read_file(root.host("/dev/fb0"));
        // An accepted switch leaves four bytes a pixel; otherwise the display keeps its own depth,
        // and the screen is that much shorter in memory.
        const size_t bytes = c.put == FbPut::accept ? 4 : c.format.bits_per_pixel / 8;
        EXPECT_TRUE(all_zero(cleared.substr(0, size_t(800 * 480) * bytes)));
        fb_fill(0, 0, 800, 480, red);
        if (c.put == FbPut::accept) {
            EXPECT_EQ(err, "");
            EXPECT_EQ(fb_state().line, 3200);
            EXPECT_EQ(coloured(), 800L * 480);
        } else if (c.format == rgb565) {
            EXPECT_EQ(err, "");
            std::string red565;
            for (int i = 0; i < 800 * 480; ++i)
                red565 += std::string("\0\xF8", 2);
            EXPECT_TRUE(read_file(root.host("/dev/fb0")).substr(0, red565.size()) == red565);
        } else {
            EXPECT_EQ(err, refusal("fb_reset", c.format));
            // Compared with the memory as the reset left it, so a single byte changed by the fill
            // would show.
            EXPECT_EQ(read_file(root.host("/dev/fb0")), cleared) << "drawn on a display it cannot show";
        }
        // The next game put it back to ours.
        root.set_geometry(FbGeometry{});
        EXPECT_EQ(reset_stderr(), "");
        fb_fill(0, 0, 800, 480, red);
        EXPECT_EQ(coloured(), 800L * 480);
    }
}

}  // namespace
