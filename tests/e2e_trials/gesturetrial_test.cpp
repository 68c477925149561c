// gesturetrial on the simulated board: an unlearned left button never shows
// its marker, whatever came before, with every batch handed to a chosen one
// of the two readers. Its lines and colours are the gesturetrial scenarios'.
#include <chrono>
#include <functional>
#include <future>
#include <string>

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
// Inside the left button's fill, the centre of its marker.
constexpr int kFillX = 150, kFillY = 300;
constexpr int kMarkX = 270, kMarkY = 268;
const std::string kBtn1 = "BTN1 pressed";

class Gesturetrial : public ::testing::Test {
protected:
    void SetUp() override
    {
        board_.start({GESTURETRIAL_PATH}, dir_.path().string());
        ASSERT_TRUE(board_.wait_line("Swipe left/right to change button color."))
            << board_.program().last_line(Stream::err);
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
        ASSERT_TRUE(board_.wait_touch_read());
        board_.hold(Reader::get_touch_dir);
        board_.tap(400, 50);
        ASSERT_TRUE(board_.wait_touch_read());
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
                if (!board_.wait_touch_read())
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

    trials::WorkDir dir_;
    SimBoard board_;
};

// Stays in C++: it watches a pixel over many passes for a colour it must never show.
TEST_F(Gesturetrial, AnUnlearnedButtonNeverShowsTheMarker)
{
    const auto swipe = [this](Dir dir, Reader reader) { return [=, this] { trials::swipe(board_, dir, reader); }; };
    struct Step {
        const char *what;
        std::function<void()> touch;
        uint32_t fill;
        bool learned;
    };
    const Step steps[] = {
        {"start", [] {}, kWhite, false},
        {"left", swipe(Dir::left, Reader::get_touch_dir), kLeftSwiped, false},
        {"up", swipe(Dir::up, Reader::get_touch_dir), kWhite, false},
        {"right", swipe(Dir::right, Reader::get_touch_dir), kRightSwiped, false},
        {"down", swipe(Dir::down, Reader::get_touch_dir), kWhite, false},
        {"samples only", swipe(Dir::left, Reader::ts_read), kWhite, false},
        {"left again", swipe(Dir::left, Reader::get_touch_dir), kLeftSwiped, false},
        // In the column where the swipe ended: two samples, two toggles.
        {"tap on the button", [this] { tap_left_button(); }, kLeftSwiped, false},
        {"learned", [this] { toggle_once(); }, kLearned, true},
        // The learned colour stays until the next swipe.
        {"unlearned", [this] { toggle_once(); }, kLearned, false},
        {"left once more", swipe(Dir::left, Reader::get_touch_dir), kLeftSwiped, false},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        ASSERT_NO_FATAL_FAILURE(step.touch());
        expect_left_button(step.fill, step.learned ? kMarker : step.fill);
    }
}

}  // namespace
