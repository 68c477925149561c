// The glyph table's layout and artwork metrics, and the text routines' bit
// order, scaling and cell stepping.
#include <climits>
#include <cstring>
#include <memory>

#include "button.h"
#include "screen.h"

namespace {

constexpr uint32_t kInk = 0xFFFFFF;
constexpr int kA = 0, kI = 8, kK = 10, kO = 14, kQ = 16, kT = 19, kOne = 27;

bool font_ink(int glyph, int col, int row)
{
    return (font_16x16[glyph * 32 + col * 2 + row / 8] >> (row % 8)) & 1;
}

Points glyph_points(int glyph, int x, int y, int dw, int dh)
{
    Points out;
    for (int i = 0; i < dh; ++i)
        for (int j = 0; j < dw; ++j)
            if (font_ink(glyph, j * 16 / dw, i * 16 / dh))
                out.emplace(x + j, y + i);
    return out;
}

Points join(std::initializer_list<Points> parts)
{
    Points out;
    for (const Points &p : parts)
        out.insert(p.begin(), p.end());
    return out;
}

}  // namespace

TEST(Font, GlyphAIsTheKnownBytes)
{
    const unsigned char want[32] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x18, 0x00,
                                    0x07, 0xE0, 0x04, 0x1C, 0x04, 0x1C, 0x04, 0xE0, 0x04, 0x00, 0x07,
                                    0x00, 0x18, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(std::memcmp(font_16x16, want, 32), 0);
    EXPECT_EQ(sizeof font_16x16, 1152u);
}

TEST(Font, EveryGlyphKeepsToItsBox)
{
    for (int g = 0; g < 36; ++g) {
        SCOPED_TRACE(g < 26 ? std::string(1, char('A' + g)) : std::string(1, char('0' + g - 26)));
        int top = 16, bottom = -1, left = 16, right = -1;
        for (int c = 0; c < 16; ++c)
            for (int r = 0; r < 16; ++r)
                if (font_ink(g, c, r)) {
                    top = std::min(top, r), bottom = std::max(bottom, r);
                    left = std::min(left, c), right = std::max(right, c);
                }
        ASSERT_GE(bottom, 0) << "empty glyph";
        EXPECT_GE(left, 4);
        EXPECT_LE(right, 11);
        if (g == kQ) {
            EXPECT_EQ(top, 1);
            EXPECT_EQ(bottom, 14);
        } else {
            EXPECT_GE(top, 2);
            EXPECT_LE(bottom, 12);
        }
        for (int other = 0; other < g; ++other)
            EXPECT_NE(std::memcmp(font_16x16 + 32 * g, font_16x16 + 32 * other, 32), 0) << "same as " << other;
    }
}

TEST(Font, StraightStemsAreOnePixelWide)
{
    // The letters of "LT", "RT" and "IR" must not look bold beside the others:
    // their stems carry one ink pixel per row and no 2 x 2 square of ink.
    const struct {
        int glyph;
        const char *name;
    } stems[] = {{kI, "I"}, {kT, "T"}, {kOne, "1"}};
    for (const auto &s : stems) {
        SCOPED_TRACE(s.name);
        for (int r = 5; r <= 11; ++r) {
            int ink = 0;
            for (int c = 0; c < 16; ++c)
                ink += font_ink(s.glyph, c, r);
            EXPECT_EQ(ink, 1) << "row " << r;
        }
        for (int r = 0; r < 15; ++r)
            for (int c = 0; c < 15; ++c)
                EXPECT_FALSE(font_ink(s.glyph, c, r) && font_ink(s.glyph, c + 1, r) && font_ink(s.glyph, c, r + 1) &&
                             font_ink(s.glyph, c + 1, r + 1))
                    << "square at " << c << ", " << r;
    }
}

class Text : public Screen { };

TEST_F(Text, BitOrderAndGlyphOffset)
{
    // Two glyphs of 3 x 10 (2 bytes per column); glyph 0 is solid and must not show.
    const unsigned char table[12] = {0xFF, 0x03, 0xFF, 0x03, 0xFF, 0x03, 0x01, 0x00,  // column 0: row 0
                                     0x00, 0x02,  // column 1: row 9
                                     0x80, 0x01};  // column 2: rows 7 and 8
    const Points got = painted_by([&] { show_char(table, 1, 3, 10, 50, 60, kInk); });
    EXPECT_EQ(got, (Points{{50, 60}, {51, 69}, {52, 67}, {52, 68}}));
    // Scaled to its own size it is the same drawing.
    EXPECT_EQ(painted_by([&] { show_char_scale(table, 1, 3, 10, 50, 60, 3, 10, kInk); }), got);
}

TEST_F(Text, ClearBitsLeaveThePixelAlone)
{
    fb_fill(0, 0, 40, 40, 0x0000AA);
    show_char(font_16x16, kA, 16, 16, 0, 0, kInk);
    EXPECT_EQ(pixel(0, 0), 0x0000AAu);
    EXPECT_EQ(pixel(7, 2), kInk);
}

TEST_F(Text, ScalingSamplesNearestRowsAndColumns)
{
    // Source row 0 holds one point, row 15 another: 22 rows repeat row 0 twice
    // and end on row 15.
    unsigned char table[32] = {};
    table[0] = 0x01;  // column 0, row 0
    table[3] = 0x80;  // column 1, row 15
    EXPECT_EQ(painted_by([&] { show_char_scale(table, 0, 16, 16, 0, 0, 16, 22, kInk); }),
              (Points{{0, 0}, {0, 1}, {1, 21}}));

    // Halving keeps the even rows and columns only: A's apex at column 7 goes.
    const Points half = painted_by([&] { show_char_scale(font_16x16, kA, 16, 16, 0, 0, 8, 8, kInk); });
    EXPECT_EQ(half, glyph_points(kA, 0, 0, 8, 8));
    EXPECT_TRUE(half.count({4, 1}));  // source (8, 2)
    for (int dw : {0, -3})
        EXPECT_TRUE(painted_by([&] { show_char_scale(font_16x16, kA, 16, 16, 0, 0, dw, 8, kInk); }).empty());
}

TEST_F(Text, PartlyOffScreenKeepsItsVisiblePoints)
{
    Points want;
    for (auto [x, y] : glyph_points(kA, -6, -3, 16, 16))
        if (x >= 0 && y >= 0)
            want.emplace(x, y);
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(painted_by([] { show_char(font_16x16, kA, 16, 16, -6, -3, kInk); }), want);
}

TEST_F(Text, StringStepsOneCellPerByte)
{
    const Points got = painted_by([] { show_string(font_16x16, 16, 16, "Ok 1", 10, 20, 20, 24, kInk); });
    EXPECT_EQ(got, join({glyph_points(kO, 10, 20, 20, 24), glyph_points(kK, 30, 20, 20, 24),
                         glyph_points(kOne, 70, 20, 20, 24)}));
    EXPECT_EQ(painted_by([] { show_string(font_16x16, 16, 16, "board", 0, 0, 16, 16, kInk); }),
              painted_by([] { show_string(font_16x16, 16, 16, "BOARD", 0, 0, 16, 16, kInk); }));
    for (const char *text : {"", " -!?\x80\xC3\xA9"})
        EXPECT_TRUE(painted_by([&] { show_string(font_16x16, 16, 16, text, 0, 0, 16, 16, kInk); }).empty()) << text;
    EXPECT_TRUE(painted_by([] { show_string(font_16x16, 16, 16, nullptr, 0, 0, 16, 16, kInk); }).empty());
    EXPECT_TRUE(painted_by([] { show_string(nullptr, 16, 16, "A", 0, 0, 16, 16, kInk); }).empty());
}

// A label's glyph masks are kept from one draw to the next: a glyph whose
// bytes change in place, or that is drawn at another size, is drawn anew.
TEST_F(Text, AGlyphRedrawnIsItsBytesAndSizeOfNow)
{
    unsigned char table[32] = {};
    table[0] = 0x01;  // column 0, row 0
    const auto cell = [&](int dw) { return painted_by([&] { show_string(table, 16, 16, "A", 0, 0, dw, 22, kInk); }); };
    const Points first = cell(22);
    EXPECT_EQ(first, (Points{{0, 0}, {1, 0}, {0, 1}, {1, 1}}));
    EXPECT_EQ(cell(22), first);
    table[0] = 0;
    table[31] = 0x80;  // column 15, row 15
    EXPECT_EQ(cell(22), (Points{{21, 21}}));
    EXPECT_EQ(cell(16), (Points{{15, 21}}));
    EXPECT_EQ(cell(22), (Points{{21, 21}}));
}

TEST_F(Text, NumbersUseTheDigitGlyphs)
{
    // Only the ten digit glyphs, on the heap: a read before the 0 is caught.
    std::unique_ptr<unsigned char[]> digits(new unsigned char[320]);
    std::memcpy(digits.get(), font_16x16 + 832, 320);
    auto number = [&](int value) {
        return painted_by([&] { show_number(digits.get(), 32, value, 16, 16, 100, 50, 12, 18, kInk); });
    };
    auto as_text = [](const char *text) {
        return painted_by([&] { show_string(font_16x16, 16, 16, text, 100, 50, 12, 18, kInk); });
    };
    EXPECT_EQ(number(0), as_text("0"));
    EXPECT_EQ(number(1234), as_text("1234"));
    // The minus sign keeps an empty cell.
    EXPECT_EQ(number(-56), as_text(" 56"));
    EXPECT_EQ(number(INT_MIN), as_text(" 2147483648"));
}
