// slidetrial on the simulated board: its desktop with and without the
// background, the IR line and its pause, and the album: stepping by swipes
// with wrap-around and leaving through the top-left corner, with each batch
// handed to a chosen one of the two readers.
#include <time.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/bmp_file.h"
#include "trial_run.h"

namespace {

using namespace boardsim;
using trials::Dir;
using trials::rgb_at;

constexpr uint32_t kBackground = 0x203040;
// 640x400, centred: they cover both buttons and the middle, not the corner.
constexpr std::array<uint32_t, 3> kPhotos = {0xC03030, 0x30C030, 0x3030C0};
constexpr uint32_t kBtnFill = 0x505050;
constexpr uint32_t kBtnBorder = 0xFFFFFF;
const std::string kReady = "Desktop: touch Photo(left) or IR(right) icon";
const std::string kAlbum = "→ Album";
const std::string kIr = "→ IR (not implemented yet)";

class Slidetrial : public ::testing::Test {
protected:
    // Lays out the pictures (the background only when asked) and starts the program.
    void start(bool background)
    {
        if (background)
            write_bmp(dir_.path() / "icon/background.bmp", 800, 480, kBackground);
        for (size_t i = 0; i < kPhotos.size(); ++i)
            write_bmp(dir_.path() / ("images/photo_" + std::to_string(i + 1) + ".bmp"), 640, 400, kPhotos[i]);
        board_.start({SLIDETRIAL_PATH}, dir_.path().string());
        ASSERT_TRUE(board_.wait_line(kReady)) << board_.program().last_line(Stream::err);
    }

    // The whole desktop: the background (or black) and both buttons.
    void expect_desktop(uint32_t background)
    {
        EXPECT_TRUE(board_.wait_pixel(400, 240, background));
        EXPECT_TRUE(board_.wait_pixel(10, 10, background));
        for (int cx : {200, 600}) {
            EXPECT_TRUE(board_.wait_pixel(cx, 240, kBtnFill)) << cx;
            EXPECT_TRUE(board_.wait_pixel(cx - 60, 180, kBtnBorder)) << cx;
            EXPECT_TRUE(board_.wait_pixel(cx + 59, 299, kBtnBorder)) << cx;
            EXPECT_TRUE(board_.wait_pixel(cx - 58, 182, kBtnFill)) << cx;
        }
    }

    // The desktop acts on the tap's press; the rest of the tap, its lift among
    // it, is still queued when the album starts and goes to whichever reader
    // reads first. A batch handed over before the album has read it would
    // queue behind that lift, and get_touch_dir would stop at the lift.
    void open_album()
    {
        board_.tap(200, 240);
        ASSERT_TRUE(board_.wait_line(kAlbum));
        ASSERT_TRUE(board_.wait_pixel(400, 240, kPhotos[0]));
        ASSERT_TRUE(board_.wait_touch_consumed());
    }

    void expect_photo(size_t index) { EXPECT_TRUE(board_.wait_pixel(400, 240, kPhotos[index])) << index; }

    // A touch in the middle for ts_read. The album reads samples after its
    // swipe check, so once this is taken any step of an earlier swipe is drawn.
    void settle()
    {
        board_.hold(Reader::ts_read);
        board_.tap(400, 400);
        ASSERT_TRUE(trials::taken(board_));
    }

    // Lines after the desktop's ready line.
    std::vector<std::string> lines_after_ready()
    {
        const auto lines = board_.program().lines(Stream::out);
        const auto ready = std::find(lines.begin(), lines.end(), kReady);
        return {ready == lines.end() ? ready : ready + 1, lines.end()};
    }

    // The sleeps of the program's own thread from the index first on.
    std::vector<Sleep> program_sleeps_from(size_t first)
    {
        std::vector<Sleep> own;
        const auto all = board_.outputs().sleeps();
        std::copy_if(all.begin(), all.end(), std::back_inserter(own),
                     [&](const Sleep &s) { return s.tid == board_.program().pid(); });
        own.erase(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(std::min(first, own.size())));
        return own;
    }

    trials::WorkDir dir_;
    SimBoard board_;
};

// The clock of the sleep records, in milliseconds.
double monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

TEST_F(Slidetrial, DrawsItsDesktopOverTheBackground)
{
    start(true);
    const auto lines = board_.program().lines(Stream::out);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "Desktop: no background, using black"), 0);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Desktop init OK");
    expect_desktop(kBackground);
}

TEST_F(Slidetrial, WithoutBackgroundTheDesktopIsBlackAlsoAfterTheAlbum)
{
    start(false);
    const auto lines = board_.program().lines(Stream::out);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[lines.size() - 3], "Desktop: no background, using black");
    EXPECT_EQ(lines[lines.size() - 2], "Desktop init OK");
    expect_desktop(0x000000);

    open_album();
    board_.hold(Reader::ts_read);
    board_.tap(79, 59);
    expect_desktop(0x000000);
}

TEST_F(Slidetrial, SwipesStepThroughTheAlbumWithWrapAround)
{
    start(true);
    open_album();
    struct Step {
        Dir dir;
        Reader reader;
        size_t photo;  // shown afterwards
    };
    const Step steps[] = {
        {Dir::left, Reader::get_touch_dir, 1},
        {Dir::left, Reader::get_touch_dir, 2},
        {Dir::left, Reader::get_touch_dir, 0},  // wraps forward
        {Dir::right, Reader::get_touch_dir, 2},  // wraps back
        {Dir::up, Reader::get_touch_dir, 2},
        {Dir::down, Reader::get_touch_dir, 2},
        {Dir::right, Reader::get_touch_dir, 1},
        // A swipe that ts_read takes is only samples: no step.
        {Dir::left, Reader::ts_read, 1},
        {Dir::right, Reader::ts_read, 1},
        {Dir::right, Reader::get_touch_dir, 0},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        trials::swipe(board_, steps[i].dir, steps[i].reader);
        settle();
        EXPECT_EQ(rgb_at(board_, 400, 240), kPhotos[steps[i].photo]);
    }
}

TEST_F(Slidetrial, OnlyAPressInTheTopLeftCornerThatTsReadTakesLeaves)
{
    start(true);
    open_album();
    struct Touch {
        int x, y;
        Reader reader;
    };
    const Touch stays[] = {
        {80, 10, Reader::ts_read},
        {10, 60, Reader::ts_read},
        {80, 59, Reader::ts_read},
        {79, 60, Reader::ts_read},
        // get_touch_dir sees only a tap; ts_read gets no sample of it.
        {79, 59, Reader::get_touch_dir},
    };
    size_t shown = 0;
    for (const Touch &t : stays) {
        SCOPED_TRACE("touch at " + std::to_string(t.x) + "," + std::to_string(t.y));
        board_.hold(t.reader);
        board_.tap(t.x, t.y);
        // Still in the album: the next swipe steps.
        trials::swipe(board_, Dir::left, Reader::get_touch_dir);
        shown = (shown + 1) % kPhotos.size();
        expect_photo(shown);
    }
    // A lift is a sample too, but not a pressed one: get_touch_dir takes the
    // press, ts_read the move into the corner and the lift there.
    board_.hold(Reader::get_touch_dir);
    board_.press(400, 100);
    board_.hold(Reader::ts_read);
    board_.move(10, 10);
    board_.hold(Reader::ts_read);
    board_.release();
    trials::swipe(board_, Dir::right, Reader::get_touch_dir);
    shown = (shown + kPhotos.size() - 1) % kPhotos.size();
    expect_photo(shown);
    ASSERT_NE(shown, 0u);

    board_.hold(Reader::ts_read);
    board_.tap(79, 59);
    expect_desktop(kBackground);
    // Opening again starts from the first picture.
    open_album();
}

TEST_F(Slidetrial, IrReportsAndPausesBeforeTheNextSample)
{
    start(true);
    const size_t before = board_.program_sleeps().size();
    // The tap's press and its report are two pressed samples on IR.
    board_.tap(600, 240);
    ASSERT_TRUE(board_.wait_line(kIr));
    // The pause comes after the line; once it has begun, a Photo touch
    // arrives during the pauses (or, on a held-up machine, after them).
    ASSERT_TRUE(wait_for([&] { return !program_sleeps_from(before).empty(); }, Millis(5000)));
    // The IR line draws nothing.
    EXPECT_EQ(rgb_at(board_, 600, 240), kBtnFill);
    EXPECT_EQ(rgb_at(board_, 400, 240), kBackground);
    board_.tap(200, 240);
    ASSERT_TRUE(board_.wait_line(kIr));
    ASSERT_TRUE(board_.wait_line(kAlbum));
    const double album_seen = monotonic_ms();

    // The album's loading lines may follow; the first three are ours.
    const auto lines = lines_after_ready();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], kIr);
    EXPECT_EQ(lines[1], kIr);
    EXPECT_EQ(lines[2], kAlbum);
    // One 500 ms pause after each IR line, both before the album opened: as
    // the program asked for them, whatever the load.
    const auto pauses = program_sleeps_from(before);
    ASSERT_EQ(pauses.size(), 2u);
    for (const Sleep &p : pauses)
        EXPECT_EQ(p.ns, 500'000'000) << "pause of " << p.ns / 1e6 << " ms";
    // And the clock bears them out: neither was cut short.
    EXPECT_TRUE(wall_agrees(500, pauses[1].ms - pauses[0].ms, 5000)) << pauses[1].ms - pauses[0].ms << " ms";
    EXPECT_GE(album_seen - pauses[1].ms, 500) << "the second pause ended early";
}

}  // namespace
