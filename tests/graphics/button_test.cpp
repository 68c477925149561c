// The button widget: initialisation, hit area, the three kinds of background,
// label sizing and placement, and the learned marker.
#include <climits>
#include <cstring>

#include "button.h"
#include "screen.h"

namespace {

// The colours differ from each other and from the cleared screen's 0, so the pixels of each part
// of a button can be picked out by colour alone.
constexpr uint32_t kFill = 0x203040, kBorder = 0xC0C0C0, kLabel = 0xFFFF00, kGreen = 0x00FF00;

Points rect(int x, int y, int w, int h)
{
    Points out;
    // The right and lower ends are exclusive: rect(150, 80, 100, 40) covers columns 150 to 249 and
    // rows 80 to 119.
    for (int j = y; j < y + h; ++j)
        for (int i = x; i < x + w; ++i)
            out.emplace(i, j);
    return out;
}

Points minus(Points a, const Points &b)
{
    // Works on its own copy of a; points of b that are not in a make no difference.
    for (const auto &p : b)
        a.erase(p);
    return a;
}

}  // namespace

TEST(ButtonRecord, InitialisersFillEveryField)
{
    Button b;
    // Filling the record with a non-zero pattern first exposes any field the initialiser forgets,
    // since zeroed memory would hide a missing 0 or null.
    std::memset(&b, 0x5A, sizeof b);
    button_init(&b, 200, 100, 101, 41, kFill, kBorder);
    EXPECT_EQ(b.cx, 200);
    EXPECT_EQ(b.cy, 100);
    EXPECT_EQ(b.half_w, 50);
    EXPECT_EQ(b.half_h, 20);
    EXPECT_EQ(b.fill_color, kFill);
    EXPECT_EQ(b.border_color, kBorder);
    EXPECT_EQ(b.visible, 1);
    EXPECT_EQ(b.learned, 0);
    EXPECT_EQ(b.filled, 1);
    EXPECT_EQ(b.radius, 0);
    EXPECT_EQ(b.label, nullptr);
    EXPECT_EQ(b.label_color, 0u);
    EXPECT_EQ(b.bitmap, nullptr);
    EXPECT_EQ(b.bitmap_w, 0);
    EXPECT_EQ(b.bitmap_h, 0);
    button_init_rounded(&b, 1, 2, -7, 9, kFill, kBorder, 12);
    // -7 / 2 truncates towards zero to -3; a shift would give -4.
    EXPECT_EQ(b.half_w, -3);
    EXPECT_EQ(b.radius, 12);
    button_set_learned(&b, 7);
    button_set_filled(&b, 0);
    // The value 7 is stored as given and not reduced to 1.
    EXPECT_EQ(b.learned, 7);
    EXPECT_EQ(b.filled, 0);
}

TEST(ButtonRecord, HitAreaIncludesBothEdges)
{
    Button b;
    // The halves are 50 and 20, so hits run from 150 to 250 and from 80 to 120, both ends
    // included. The INT_MIN case would overflow if the distance to the centre were computed in
    // int.
    button_init(&b, 200, 100, 101, 40, kFill, kBorder);
    const struct {
        int x, y, hit;
    } cases[] = {{150, 80, 1},  {250, 120, 1}, {200, 100, 1}, {251, 100, 0},
                 {200, 121, 0}, {149, 100, 0}, {200, 79, 0},  {INT_MIN, INT_MIN, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(button_hit(&b, c.x, c.y), c.hit) << c.x << ", " << c.y;
    b.visible = 0;
    EXPECT_EQ(button_hit(&b, 200, 100), 0);
}

class ButtonDraw : public Screen { };

TEST_F(ButtonDraw, SquareBoxWithTwoPixelBorder)
{
    Button b;
    // The box is drawn twice the half size, 100 x 40, so column 250 and row 120 count as hits but
    // are not painted.
    button_init(&b, 200, 100, 101, 41, kFill, kBorder);  // drawn over 150..249 x 80..119
    const Points inner = rect(152, 82, 96, 36);
    const Points border = minus(rect(150, 80, 100, 40), inner);
    button_draw(&b);
    EXPECT_EQ(points_of(kBorder), border);
    EXPECT_EQ(points_of(kFill), inner);
    // 100 * 40 is 4000, so nothing outside the box was painted.
    EXPECT_EQ(painted().size(), 4000u);

    fb_clear();
    button_set_filled(&b, 0);
    button_draw(&b);
    EXPECT_EQ(painted(), border);

    fb_clear();
    // Being invisible must win over the marker and the label as well as the box.
    b.visible = 0;
    b.learned = 1;
    b.label = "OK";
    button_draw(&b);
    EXPECT_TRUE(painted().empty());
}

TEST_F(ButtonDraw, RoundedBox)
{
    Button b;
    button_init_rounded(&b, 100, 100, 60, 40, kFill, kBorder, 10);  // 70..129 x 80..119
    button_draw(&b);
    EXPECT_EQ(pixel(70, 80), 0u);  // corner cut off
    EXPECT_EQ(pixel(70, 100), kBorder);
    EXPECT_EQ(pixel(71, 100), kBorder);
    EXPECT_EQ(pixel(72, 100), kFill);
    EXPECT_EQ(pixel(100, 81), kBorder);
    EXPECT_EQ(pixel(100, 82), kFill);
    // Fill and border together must cover exactly the pixels of one rounded fill, without gaps or
    // spill at the corners.
    const Points outline = painted_by([] { fb_fill_rounded(70, 80, 60, 40, 10, kBorder); });
    EXPECT_EQ(painted_by([&] { button_draw(&b); }), outline);

    // Equal colours: a single rounded fill.
    b.fill_color = kBorder;
    button_draw(&b);
    EXPECT_EQ(points_of(kBorder), outline);

    // Radius 2: the inside has square corners within the rounded outside.
    fb_clear();
    // The 2-pixel border uses up the whole radius of 2, so none is left for the inside.
    button_init_rounded(&b, 100, 100, 60, 40, kFill, kBorder, 2);
    button_draw(&b);
    EXPECT_EQ(pixel(72, 82), kFill);
    EXPECT_EQ(points_of(kFill), rect(72, 82, 56, 36));

    // Without the background a rounded button draws neither fill nor border.
    fb_clear();
    button_set_filled(&b, 0);
    button_draw(&b);
    EXPECT_TRUE(painted().empty());
}

// A rounded box is the outside in the border colour with the inside (two
// pixels in, the radius two less) filled over it: every pixel of each box
// below, whole or cut by an edge of the screen, is the one the two fills give.
TEST_F(ButtonDraw, RoundedBoxIsItsTwoFills)
{
    struct Box {
        int cx, cy, w, h, radius;
    };
    const auto check = [&](const Box &box) {
        SCOPED_TRACE(testing::Message() << box.w << "x" << box.h << " r" << box.radius << " at " << box.cx << ","
                                        << box.cy);
        const int left = box.cx - box.w / 2, top = box.cy - box.h / 2, w = box.w / 2 * 2, h = box.h / 2 * 2;
        fb_clear();
        fb_fill_rounded(left, top, w, h, box.radius, kBorder);
        fb_fill_rounded(left + 2, top + 2, w - 4, h - 4, box.radius > 2 ? box.radius - 2 : 0, kFill);
        const Points border = points_of(kBorder), inside = points_of(kFill);
        Button b;
        button_init_rounded(&b, box.cx, box.cy, box.w, box.h, kFill, kBorder, box.radius);
        // The first draw works the rows out, the second paints those kept.
        for (int draw = 0; draw < 2; ++draw) {
            SCOPED_TRACE(draw == 0 ? "first draw" : "drawn again");
            fb_clear();
            button_draw(&b);
            EXPECT_EQ(points_of(kBorder), border);
            EXPECT_EQ(points_of(kFill), inside);
            EXPECT_EQ(painted().size(), border.size() + inside.size());
        }
    };
    const Box boxes[] = {
        {100, 100, 60, 60, 30}, {100, 100, 160, 38, 19}, {100, 100, 90, 70, 12}, {100, 100, 130, 90, 14},
        {100, 100, 60, 40, 1},  {100, 100, 60, 40, 2},   {100, 100, 60, 40, 3},  {100, 100, 8, 8, 9},
        {100, 100, 6, 40, 5},   {100, 100, 40, 5, 5},    {100, 100, 4, 4, 2},    {100, 100, 61, 41, 40},
        {10, 10, 60, 60, 30},   {790, 470, 60, 50, 20},  {5, 475, 200, 100, 60}, {400, 240, 1000, 900, 400},
    };
    for (const Box &box : boxes)
        check(box);
    // One shape on screen, cut by each edge in turn and on screen again: the
    // rows kept for one place are not those of another.
    for (const Box &box : std::initializer_list<Box>{{100, 100, 60, 60, 30},
                                                     {10, 100, 60, 60, 30},
                                                     {100, 100, 60, 60, 30},
                                                     {795, 100, 60, 60, 30},
                                                     {100, 5, 60, 60, 30},
                                                     {100, 100, 60, 60, 30}})
        check(box);
}

TEST_F(ButtonDraw, LabelSizeAndPlacement)
{
    // x, y and s are the expected text corner and letter size. In these cases s is the smallest of
    // 22, h - 6 and (w - 8) / letters: ABCDEF gets 92 / 6 = 15, is 90 wide and starts at 400 - 45
    // = 355.
    struct Case {
        const char *label;
        int cx, cy, w, h;
        int x, y, s;
    } cases[] = {
        {"SEND", 160, 260, 130, 90, 116, 249, 22},
        {"LEARN", 160, 260, 130, 90, 105, 249, 22},
        {"ABCDEF", 400, 200, 100, 40, 355, 193, 15},
        {"OK", 300, 300, 60, 20, 286, 293, 14},  // h - 6 caps it
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        Button b;
        button_init_rounded(&b, c.cx, c.cy, c.w, c.h, kFill, kBorder, 8);
        // An unfilled rounded button draws no box, so what is painted is the text alone.
        button_set_filled(&b, 0);
        b.label = c.label;
        b.label_color = kLabel;
        EXPECT_EQ(painted_by([&] { button_draw(&b); }),
                  painted_by([&] { show_string(font_16x16, 16, 16, c.label, c.x, c.y, c.s, c.s, kLabel); }));
    }
}

TEST_F(ButtonDraw, NoTextWithoutRoomOrLabel)
{
    Button b;
    button_init_rounded(&b, 100, 100, 12, 40, kFill, kBorder, 4);
    button_set_filled(&b, 0);
    for (const char *label : {(const char *)nullptr, "", "TOOLONG"}) {  // 7 bytes in 4 columns: size 0
        b.label = label;
        EXPECT_TRUE(painted_by([&] { button_draw(&b); }).empty()) << (label ? label : "null");
    }
}

TEST_F(ButtonDraw, LearnedMarker)
{
    Button b;
    button_init_rounded(&b, 400, 240, 60, 60, kFill, kBorder, 30);
    button_set_filled(&b, 0);
    button_set_learned(&b, 1);
    Points disc;
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            if (dx * dx + dy * dy <= 16)
                disc.emplace(420 + dx, 218 + dy);
    ASSERT_EQ(disc.size(), 49u);
    button_draw(&b);
    EXPECT_EQ(painted(), disc);
    EXPECT_EQ(points_of(kGreen), disc);

    // Over a filled square button the marker lies on top of the fill.
    fb_clear();
    button_init(&b, 400, 240, 60, 60, kFill, kBorder);
    button_set_learned(&b, 1);
    button_draw(&b);
    EXPECT_EQ(points_of(kGreen), disc);

    // Cut by the screen's corners and edges, the marker keeps just its
    // points on the screen (its centre is 20 right of and 22 above the
    // button's centre).
    const std::pair<int, int> centres[] = {{778, 240}, {783, 24}, {-22, 240}, {400, 19}, {-26, 26}, {400, 500}};
    for (const auto &[cx, cy] : centres) {
        SCOPED_TRACE(testing::Message() << "button at " << cx << "," << cy);
        Points want;
        for (int dy = -4; dy <= 4; ++dy)
            for (int dx = -4; dx <= 4; ++dx)
                if (dx * dx + dy * dy <= 16 && cx + 20 + dx >= 0 && cx + 20 + dx < 800 && cy - 22 + dy >= 0 &&
                    cy - 22 + dy < 480)
                    want.emplace(cx + 20 + dx, cy - 22 + dy);
        fb_clear();
        button_init_rounded(&b, cx, cy, 60, 60, kFill, kBorder, 30);
        button_set_filled(&b, 0);
        button_set_learned(&b, 1);
        button_draw(&b);
        EXPECT_EQ(painted(), want);
    }
}

TEST_F(ButtonDraw, BitmapIsCentredWithoutBox)
{
    // Each word gives its place in row order, so checking the first and the last pixel is enough
    // to catch a shifted or flipped bitmap.
    const uint32_t pic[6 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24};
    Button b;
    button_init_rounded(&b, 100, 100, 40, 40, kFill, kBorder, 6);
    b.bitmap = pic;
    b.bitmap_w = 6;
    b.bitmap_h = 4;
    b.label = "A";
    b.label_color = kLabel;
    button_set_learned(&b, 1);
    button_draw(&b);
    EXPECT_EQ(pixel(97, 98), 1u);  // (cx - 3, cy - 2)
    // The last pixel lies 5 columns and 3 rows from the first, at 97 + 5 and 98 + 3.
    EXPECT_EQ(pixel(102, 101), 24u);
    EXPECT_TRUE(points_of(kFill).empty());
    EXPECT_TRUE(points_of(kBorder).empty());
    EXPECT_FALSE(points_of(kLabel).empty());
    // The bitmap replaces only the box: the label is still drawn, and the marker keeps all its 49
    // pixels.
    EXPECT_EQ(points_of(kGreen).size(), 49u);
}
