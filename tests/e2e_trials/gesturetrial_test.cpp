// gesturetrial on the simulated board: the start lines, the left button's
// colour after each kind of swipe, the learned toggle and its marker, and the
// quit, with every batch handed to a chosen one of the two readers.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "trial_run.h"

namespace {

using namespace boardsim;
using trials::Dir;
using trials::rgb_at;

constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kLeftSwiped = 0xFFC8C8;
constexpr uint32_t kRightSwiped = 0xC8C8FF;
constexpr uint32_t kLearned = 0xC8FFC8;
constexpr uint32_t kMarker = 0x00FF00;
// Inside the left button's fill, the centre of its marker, inside the right button.
constexpr int kFillX = 150, kFillY = 300;
constexpr int kMarkX = 270, kMarkY = 268;
constexpr int kQuitX = 600, kQuitY = 300;

const std::vector<std::string> kStartLines = {
    "=== Swipe + Button Test ===",
    "Left button = learn toggle, Right button = quit",
    "Swipe left/right to change button color.",
    "",
};
const std::string kBtn1 = "BTN1 pressed";
const std::string kBtn2 = "BTN2 pressed → quit";

class Gesturetrial : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_.start({GESTURETRIAL_PATH}, dir_.path().string());
        ASSERT_TRUE(board_.wait_line("")) << board_.program().last_line(Stream::err);
    }

    // A tap off both buttons for get_touch_dir, which reads once at the start
    // of each pass: once it is taken, the passes of every earlier touch have
    // drawn, and the screen shows their outcome from then on. It is handed
    // over only after the earlier touches are read to the end: a get_touch_dir
    // still inside a swipe would take the tap into that call, return at the
    // swipe's lift and leave the tap to ts_read. And it is read to its end
    // before the next touch, which must not fall into this call either.
    void next_pass()
    {
        ASSERT_TRUE(board_.wait_touch_idle());
        board_.hold(Reader::get_touch_dir);
        board_.tap(400, 50);
        ASSERT_TRUE(board_.wait_touch_idle());
    }

    void expect_left_button(uint32_t fill, uint32_t at_marker)
    {
        next_pass();
        EXPECT_TRUE(board_.wait_pixel(kFillX, kFillY, fill)) << std::hex << rgb_at(board_, kFillX, kFillY);
        EXPECT_TRUE(board_.wait_pixel(kMarkX, kMarkY, at_marker)) << std::hex << rgb_at(board_, kMarkX, kMarkY);
        // The fill is drawn before the marker, so its place shows the fill for
        // a moment even with the marker on: an absent marker is never seen.
        if (at_marker != kMarker) {
            EXPECT_FALSE(marker_seen_while_redrawing());
        }
    }

    // Watches the marker's place while the program redraws: over a few of
    // its passes (each idle mark is taken by a read of a later one, however
    // slowly they come) and 100 ms at least.
    bool marker_seen_while_redrawing()
    {
        auto passes = std::async(std::launch::async, [this] {
            for (int i = 0; i < 4; ++i)
                if (!board_.wait_touch_idle())
                    return false;
            return true;
        });
        const auto least = std::chrono::steady_clock::now() + Millis(100);
        bool seen = false;
        while (passes.wait_for(std::chrono::seconds(0)) != std::future_status::ready ||
               std::chrono::steady_clock::now() < least) {
            // No yield: a thread that yields in a loop loses its share to any
            // busy task beside it, and would seldom look.
            seen = seen || rgb_at(board_, kMarkX, kMarkY) == kMarker;
        }
        EXPECT_TRUE(passes.get()) << "the program stopped reading the panel";
        return seen;
    }

    // One pressed sample for ts_read inside the left button: the finger comes
    // down off it and moves onto it.
    void toggle_once()
    {
        for (auto step : {+[](SimBoard &b) { b.press(400, 100); }, +[](SimBoard &b) { b.move(200, 300); },
                          +[](SimBoard &b) { b.release(); }}) {
            board_.hold(Reader::ts_read);
            step(board_);
        }
        ASSERT_TRUE(board_.wait_line(kBtn1));
    }

    // A tap on the left button's corner for ts_read: its press and its report
    // are two samples, two toggles.
    void tap_left_button()
    {
        board_.hold(Reader::ts_read);
        board_.tap(200, 300);
        ASSERT_TRUE(board_.wait_line(kBtn1));
        ASSERT_TRUE(board_.wait_line(kBtn1));
    }

    // A tap on the right button: its press and its report are two samples,
    // both read in the pass that then ends the program.
    void quit()
    {
        board_.hold(Reader::ts_read);
        board_.tap(kQuitX, kQuitY);
        ASSERT_TRUE(board_.wait_line(kBtn2));
        ASSERT_TRUE(board_.wait_line(kBtn2));
        ASSERT_EQ(board_.exit_status(), 0);
        for (auto [x, y] : {std::pair{kFillX, kFillY}, {kMarkX, kMarkY}, {kQuitX, kQuitY}})
            EXPECT_EQ(rgb_at(board_, x, y), 0u) << x << "," << y;
    }

    void expect_lines_after_start(const std::vector<std::string> &rest)
    {
        std::vector<std::string> all = kStartLines;
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_EQ(board_.program().lines(Stream::out), all);
    }

    trials::WorkDir dir_;
    SimBoard board_;
};

TEST_F(Gesturetrial, StartsWithItsLinesAndTwoWhiteButtonsOnBlack)
{
    expect_lines_after_start({});
    expect_left_button(kWhite, kWhite);
    EXPECT_TRUE(board_.wait_pixel(kQuitX, kQuitY, kWhite));
    EXPECT_EQ(rgb_at(board_, 400, 300), 0u);
}

TEST_F(Gesturetrial, SwipesRecolourTheLeftButton)
{
    struct Step {
        Dir dir;
        Reader reader;
        const char *line;  // null: none
        uint32_t fill;
    };
    const Step steps[] = {
        {Dir::left, Reader::get_touch_dir, "LEFT swipe", kLeftSwiped},
        {Dir::up, Reader::get_touch_dir, nullptr, kWhite},
        {Dir::right, Reader::get_touch_dir, "RIGHT swipe", kRightSwiped},
        {Dir::down, Reader::get_touch_dir, nullptr, kWhite},
        // Only samples for ts_read, off both buttons: nothing happens.
        {Dir::left, Reader::ts_read, nullptr, kWhite},
        {Dir::right, Reader::get_touch_dir, "RIGHT swipe", kRightSwiped},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        trials::swipe(board_, steps[i].dir, steps[i].reader);
        if (steps[i].line) {
            ASSERT_TRUE(board_.wait_line(steps[i].line));
        }
        expect_left_button(steps[i].fill, steps[i].fill);
    }
    quit();
    expect_lines_after_start({"LEFT swipe", "RIGHT swipe", "RIGHT swipe", kBtn2, kBtn2});
}

TEST_F(Gesturetrial, TouchesToggleTheLearnedMarkerAndItsColourWins)
{
    // Press and first report both reach ts_read: two toggles, back to unlearned.
    ASSERT_NO_FATAL_FAILURE(tap_left_button());
    expect_left_button(kWhite, kWhite);

    toggle_once();
    expect_left_button(kLearned, kMarker);

    // Swipes still print, but the learned colour is drawn.
    for (auto [dir, line] : {std::pair{Dir::left, "LEFT swipe"}, {Dir::right, "RIGHT swipe"}, {Dir::up, ""}}) {
        SCOPED_TRACE(line);
        trials::swipe(board_, dir, Reader::get_touch_dir);
        if (*line) {
            ASSERT_TRUE(board_.wait_line(line));
        }
        expect_left_button(kLearned, kMarker);
    }

    // Unlearned again: the marker goes, the colour stays until the next swipe.
    toggle_once();
    expect_left_button(kLearned, kLearned);
    trials::swipe(board_, Dir::left, Reader::get_touch_dir);
    ASSERT_TRUE(board_.wait_line("LEFT swipe"));
    expect_left_button(kLeftSwiped, kLeftSwiped);

    quit();
    expect_lines_after_start({kBtn1, kBtn1, kBtn1, "LEFT swipe", "RIGHT swipe", kBtn1, "LEFT swipe", kBtn2, kBtn2});
}

// The panel sends only the coordinates that changed: a tap in the column
// where get_touch_dir's swipe ended brings ts_read its row alone, and still
// lands on the left button.
TEST_F(Gesturetrial, TapAfterASwipeInItsColumnHitsTheButton)
{
    trials::swipe(board_, Dir::left, Reader::get_touch_dir);
    ASSERT_TRUE(board_.wait_line("LEFT swipe"));
    ASSERT_NO_FATAL_FAILURE(tap_left_button());
    expect_left_button(kLeftSwiped, kLeftSwiped);
    quit();
    expect_lines_after_start({"LEFT swipe", kBtn1, kBtn1, kBtn2, kBtn2});
}

TEST_F(Gesturetrial, QuitEndsWithStatusZeroAndABlackScreen)
{
    quit();
    expect_lines_after_start({kBtn2, kBtn2});
}

}  // namespace
