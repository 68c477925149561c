// The album against the simulated framebuffer: loading and its messages,
// stepping with wrap-around over entries with and without pictures, and the
// release of the pictures when the album is opened again.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "album.h"
#include "model/bmp_file.h"
#include "capture.h"
#include "device.h"
#include "fb_peek.h"
#include "model/sim_root.h"
#include "temp_dir.h"

namespace {

// A picture written with red reads back from the framebuffer as 0xFFC03020, the file's colour with
// the top byte set. fb_fill and fb_clear leave their words without that byte, so a test can tell a
// drawn pixel from a filled one.
constexpr uint32_t opaque = 0xFF000000;
constexpr uint32_t red = 0xC03020, green = 0x30B040, blue = 0x2040D0, grey = 0x8E8E93;

// Each test gets its own simulated board and folder of pictures, opens the album through
// open_album or init_names, steps it, and judges the result by the album's index and by words read
// straight from the framebuffer.
class Album : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment has to point at the simulated root before fb_open looks for its device.
        root_.export_env();
        ASSERT_EQ(fb_open(), 0);
        ASSERT_FALSE(dir_.path().empty());
    }

    // Runs before the members are destroyed, so the framebuffer is closed while the simulated root
    // still exists.
    void TearDown() override
    {
        // The album's pictures outlive the fixture; opening an empty album releases them, so the
        // leak checker does not count them.
        album_init(nullptr, 0);
        fb_close();
    }

    // Writes photo_<i>.bmp for every colour given (0: leave the file missing)
    // and opens the album on them, swallowing the load messages.
    void open_album(const std::vector<uint32_t> &colours, int w = 800, int h = 480)
    {
        names_.clear();
        for (size_t i = 0; i < colours.size(); ++i) {
            names_.push_back((dir_.path() / ("photo_" + std::to_string(i + 1) + ".bmp")).string());
            // Black cannot be a picture's colour here, as 0 means no file. A file from an earlier
            // call in the same test stays on disk, so a 0 at its place would find it again.
            if (colours[i])
                write_bmp(names_.back(), w, h, colours[i]);
        }
        log_ = stdout_of([&] { init_names(static_cast<int>(names_.size())); });
    }

    // Passes count on as given, apart from the size of names_, so that a negative one can be
    // tried; it must not exceed the names there are.
    void init_names(int count)
    {
        std::vector<const char *> ptrs;
        for (const auto &n : names_)
            ptrs.push_back(n.c_str());
        album_init(ptrs.data(), count);
        // Pushes the messages out of the stdio buffer while the caller's capture is still in
        // place.
        std::fflush(stdout);
    }

    static uint32_t pixel(int x, int y)
    {
        const FbState fb = fb_state();
        // fb.line counts bytes and the map is made of 32-bit words: with 3200 bytes a row, (349,
        // 214) is word 214 * 800 + 349 = 171549.
        return fb.map[static_cast<size_t>(y) * (fb.line / 4) + x];
    }
    static uint32_t centre() { return pixel(400, 240); }

    // One step and what it must leave: the current index and the word at the
    // centre of the screen.
    struct Step {
        void (*op)();
        int current;
        uint32_t screen;
    };
    static void run_steps(std::initializer_list<Step> steps)
    {
        int n = 0;
        for (const Step &step : steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            step.op();
            EXPECT_EQ(album_current(), step.current);
            EXPECT_EQ(centre(), step.screen);
        }
    }

    boardsim::SimRoot root_;
    TempDir dir_{"album_test"};
    std::vector<std::string> names_;
    std::string log_;
};

TEST_F(Album, InitLoadsReportsEachEntryAndDrawsNothing)
{
    open_album({red, 0, blue}, 4, 2);
    EXPECT_NE(log_.find("Album[0]: " + names_[0] + " (4x2)\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Album[1]: FAILED to load " + names_[1] + "\n"), std::string::npos) << log_;
    EXPECT_NE(log_.find("Album[2]: " + names_[2] + " (4x2)\n"), std::string::npos) << log_;
    EXPECT_EQ(album_count(), 3);
    EXPECT_EQ(album_current(), 0);
    // Even a 4x2 picture would cover the centre if it were drawn, so 0 proves that loading leaves
    // the screen alone.
    EXPECT_EQ(centre(), 0u);
}

TEST_F(Album, StepsWrapAroundBothWays)
{
    open_album({red, green, blue});
    album_show(0);
    EXPECT_EQ(centre(), opaque | red);
    run_steps({{album_prev, 2, opaque | blue}, {album_next, 0, opaque | red}, {album_next, 1, opaque | green}});
}

TEST_F(Album, SteppingVisitsAFailedEntryWithoutDrawing)
{
    open_album({red, 0, blue});
    album_show(0);
    // Entry 1 has no picture, so the screen keeps the one shown before it: red when reached from
    // entry 0, blue when reached from entry 2.
    run_steps({{album_next, 1, opaque | red},
               {album_next, 2, opaque | blue},
               {album_prev, 1, opaque | blue},
               {album_prev, 0, opaque | red}});
}

TEST_F(Album, ShowIgnoresFailedAndOutOfRangeEntries)
{
    open_album({red, 0, blue});
    album_show(0);
    // Entry 1 failed to load, 3 is the first index past the end, and the two extremes would upset
    // any arithmetic done on the index before its check.
    for (int index : {1, 3, 4, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(index);
        album_show(index);
        EXPECT_EQ(album_current(), 0);
        EXPECT_EQ(centre(), opaque | red);
    }
}

TEST_F(Album, WithEveryFileMissingNothingIsDrawnButTheIndexMoves)
{
    open_album({0, 0});
    album_show(0);
    run_steps({{album_next, 1, 0}, {album_next, 0, 0}, {album_prev, 1, 0}});
}

TEST_F(Album, EmptyAlbumDoesNothing)
{
    // Starting from a full album at index 2 makes the later 0 a real reset, and clearing the
    // screen makes any drawing visible.
    open_album({red, green, blue});
    album_show(2);
    fb_clear();
    open_album({});
    EXPECT_EQ(log_, "");
    album_show(0);
    album_next();
    album_prev();
    EXPECT_EQ(album_current(), 0);
    EXPECT_EQ(album_count(), 0);
    EXPECT_EQ(centre(), 0u);
}

TEST_F(Album, NegativeCountGivesAnEmptyAlbum)
{
    open_album({red});
    init_names(-3);
    EXPECT_EQ(album_count(), 0);
    album_next();
    album_prev();
    album_show(0);
    EXPECT_EQ(album_current(), 0);
    EXPECT_EQ(centre(), 0u);
}

TEST_F(Album, SecondInitReloadsFromDiskAndResetsTheIndex)
{
    open_album({red, green, blue});
    album_show(0);
    album_next();
    album_next();
    ASSERT_EQ(album_current(), 2);
    write_bmp(names_[0], 800, 480, grey);
    init_names(3);
    EXPECT_EQ(album_current(), 0);
    // The last picture shown is still there: opening again changes the index and not the screen.
    EXPECT_EQ(centre(), opaque | blue);
    album_show(0);
    EXPECT_EQ(centre(), opaque | grey);
}

TEST_F(Album, SmallerPictureIsDrawnCentredOverThePreviousScreen)
{
    fb_fill(0, 0, 800, 480, grey);
    open_album({red}, 101, 51);
    album_show(0);
    // 101 x 51 lands at (349, 214); everything around it keeps the old colour.
    EXPECT_EQ(pixel(349, 214), opaque | red);
    // The last column is 349 + 101 - 1 = 449 and the last row 214 + 51 - 1 = 264; the four grey
    // checks lie one pixel outside each edge.
    EXPECT_EQ(pixel(449, 264), opaque | red);
    EXPECT_EQ(pixel(348, 214), grey);
    EXPECT_EQ(pixel(349, 213), grey);
    EXPECT_EQ(pixel(450, 264), grey);
    EXPECT_EQ(pixel(449, 265), grey);
    EXPECT_EQ(pixel(0, 0), grey);
}

TEST_F(Album, OnlyTheFirstTenNamesCount)
{
    std::vector<uint32_t> colours(12, green);
    // Index 9 is the last that counts and 10 the first that does not. Their colours differ from
    // the rest, so stepping back from 0 shows blue only if the album ends at 9.
    colours[9] = blue;
    colours[10] = red;
    open_album(colours, 8, 8);
    EXPECT_NE(log_.find("Album[9]: "), std::string::npos);
    EXPECT_EQ(log_.find("Album[10]"), std::string::npos);
    EXPECT_EQ(log_.find(names_[10]), std::string::npos);
    EXPECT_EQ(album_count(), 10);
    album_prev();
    EXPECT_EQ(album_current(), 9);
    EXPECT_EQ(centre(), opaque | blue);
    album_next();
    EXPECT_EQ(album_current(), 0);
    album_show(10);
    EXPECT_EQ(album_current(), 0);
}

// Opening the album again must release the previous pictures; the sanitizer
// build's leak checker reports what is left behind.
TEST_F(Album, ManyOpeningsKeepOnlyOneSet)
{
    open_album({red, green, blue}, 64, 48);
    for (int i = 0; i < 200; ++i) {
        stdout_of([&] { init_names(3); });
    }
    album_show(2);
    EXPECT_EQ(centre(), opaque | blue);
}

}  // namespace
