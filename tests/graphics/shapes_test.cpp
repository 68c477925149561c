// Midpoint circles, filled discs, outlines, crosses and Bresenham lines, pixel
// by pixel.
#include "screen.h"
#include "tools.h"

namespace {

// Each test draws through painted_by, which clears the framebuffer, runs one drawing call,
// collects the non-black pixels and clears again, so cases in a test cannot see each other's ink.
// The result is compared as a set with points written out by hand or built from symmetry, so
// drawing order and repeated writes to a pixel do not show. The ink must stay nonzero, because
// painted() takes a zero word for background.
constexpr uint32_t kInk = 0xABCDEF;

// The point set mirrored into all four quarters about (cx, cy).
Points mirrored(int cx, int cy, const std::vector<std::pair<int, int>> &quarter)
{
    // A set is needed because an offset on an axis mirrors onto itself: {0, 5} gives two distinct
    // points, {1, 5} gives four.
    Points out;
    for (auto [dx, dy] : quarter)
        for (int sx : {-1, 1})
            for (int sy : {-1, 1})
                out.emplace(cx + sx * dx, cy + sy * dy);
    return out;
}

}  // namespace

class Shapes : public Screen { };

TEST_F(Shapes, CircleOutline)
{
    // Right-upper quarter of radius 5, relative to the centre, from the top point.
    const Points r5 = mirrored(100, 100, {{0, 5}, {1, 5}, {2, 5}, {3, 4}, {4, 3}, {5, 2}, {5, 1}, {5, 0}});
    // Checks the expectation itself: two axis offsets give 2 points each and the other six give 4
    // each, 2 * 2 + 6 * 4 = 28.
    ASSERT_EQ(r5.size(), 28u);
    EXPECT_EQ(painted_by([] { draw_circle(100, 100, 5, kInk); }), r5);
    EXPECT_EQ(painted_by([] { draw_circle(100, 100, 0, kInk); }), (Points{{100, 100}}));
    EXPECT_EQ(painted_by([] { draw_circle(100, 100, 1, kInk); }),
              (Points{{99, 100}, {101, 100}, {100, 99}, {100, 101}}));
    EXPECT_EQ(painted_by([] { draw_circle(100, 100, 2, kInk); }).size(), 12u);
    EXPECT_TRUE(painted_by([] { draw_circle(100, 100, -1, kInk); }).empty());
    EXPECT_EQ(points_of(kInk).size(), 0u);
}

TEST_F(Shapes, FilledDisc)
{
    Points want;
    const int half_width[] = {5, 5, 5, 4, 3, 2};  // by |row| from the centre
    for (int dy = -5; dy <= 5; ++dy)
        for (int dx = -half_width[std::abs(dy)]; dx <= half_width[std::abs(dy)]; ++dx)
            want.emplace(200 + dx, 150 + dy);
    // The centre row has 11 pixels, and the rows above and below it 11, 11, 9, 7 and 5 each: 11 +
    // 2 * 43 = 97.
    ASSERT_EQ(want.size(), 97u);
    EXPECT_EQ(painted_by([] { draw_circle_fill(200, 150, 5, kInk); }), want);
    EXPECT_EQ(painted_by([] { draw_circle_fill(200, 150, 1, kInk); }),
              (Points{{200, 150}, {199, 150}, {201, 150}, {200, 149}, {200, 151}}));
    EXPECT_TRUE(painted_by([] { draw_circle_fill(200, 150, -2, kInk); }).empty());
}

TEST_F(Shapes, OffScreenPartsAreDropped)
{
    // The expected quarter comes from the same disc drawn wholly on screen at (5, 5), moved back
    // by 5, with negative coordinates left out.
    Points want;
    for (auto [x, y] : painted_by([] { draw_circle_fill(5, 5, 5, kInk); }))
        if (x - 5 >= 0 && y - 5 >= 0)
            want.emplace(x - 5, y - 5);
    EXPECT_EQ(painted_by([] { draw_circle_fill(0, 0, 5, kInk); }), want);
    // With its centre in the bottom right corner, only the left and upper points of the radius 1
    // circle remain.
    EXPECT_EQ(painted_by([] { draw_circle(799, 479, 1, kInk); }), (Points{{798, 479}, {799, 478}}));
}

TEST_F(Shapes, Lines)
{
    struct Case {
        int x0, y0, x1, y1;
        Points want;
    } cases[] = {
        {0, 0, 5, 2, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}},
        {0, 0, 2, 5, {{0, 0}, {0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
        {5, 2, 0, 0, {{5, 2}, {4, 2}, {3, 1}, {2, 1}, {1, 0}, {0, 0}}},
        {7, 7, 7, 7, {{7, 7}}},
        {0, 0, -3, -3, {{0, 0}}},
        {10, 4, 6, 4, {{6, 4}, {7, 4}, {8, 4}, {9, 4}, {10, 4}}},
        {3, 9, 3, 6, {{3, 6}, {3, 7}, {3, 8}, {3, 9}}},
    };
    // The case from (5, 2) to (0, 0) expects the same pixels as its reverse, so rounding must not
    // depend on direction.
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.x0 << "," << c.y0 << " to " << c.x1 << "," << c.y1);
        EXPECT_EQ(painted_by([&] { draw_line(c.x0, c.y0, c.x1, c.y1, kInk); }), c.want);
    }
}

TEST_F(Shapes, RectanglesAndCrosses)
{
    EXPECT_EQ(painted_by([] { draw_rect(10, 10, 1, 1, kInk); }), (Points{{10, 10}}));
    EXPECT_TRUE(painted_by([] { draw_rect(10, 10, -3, -3, kInk); }).empty());
    // Width 0: the row pass is skipped, the column pass draws columns x and x - 1.
    Points cols;
    for (int y = 10; y < 14; ++y)
        cols.insert({{20, y}, {19, y}});
    EXPECT_EQ(painted_by([] { draw_rect(20, 10, 0, 4, kInk); }), cols);
    Points ring;
    for (int x = 30; x < 35; ++x)
        ring.insert({{x, 40}, {x, 42}});
    ring.insert({{30, 41}, {34, 41}});
    EXPECT_EQ(painted_by([] { draw_rect(30, 40, 5, 3, kInk); }), ring);

    // Two arms of 2 * 3 + 1 = 7 pixels share the centre: 7 + 7 - 1 = 13.
    EXPECT_EQ(painted_by([] { draw_cross(50, 50, 3, kInk); }).size(), 13u);
    EXPECT_EQ(painted_by([] { draw_cross(50, 50, 0, kInk); }), (Points{{50, 50}}));
    EXPECT_TRUE(painted_by([] { draw_cross(50, 50, -1, kInk); }).empty());

    EXPECT_EQ(painted_by([] { draw_rect_fill(-10, -10, 20, 20, kInk); }),
              painted_by([] { fb_fill(-10, -10, 20, 20, kInk); }));
}
