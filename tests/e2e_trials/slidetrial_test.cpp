// slidetrial on the simulated board: the pauses after IR's lines hold on the
// wall clock. Its screens, lines and the pauses as asked for are the
// slidetrial scenarios'.
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trial_run.h"

namespace {

using namespace boardsim;

const std::string kIr = "→ IR (not implemented yet)";

// The clock of the sleep records, in milliseconds.
double monotonic_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Stays in C++: it holds the pauses' records against the wall clock.
TEST(Slidetrial, IrPausesHoldOnTheWallClock)
{
    trials::WorkDir dir;
    SimBoard board;
    board.start({SLIDETRIAL_PATH}, dir.path().string());
    ASSERT_TRUE(board.wait_line("Desktop: touch Photo(left) or IR(right) icon"))
        << board.program().last_line(Stream::err);
    const auto own_sleeps = [&] {
        std::vector<Sleep> own;
        for (const Sleep &s : board.outputs().sleeps())
            if (s.tid == board.program().pid())
                own.push_back(s);
        return own;
    };
    const size_t before = own_sleeps().size();
    // The tap's press and its report are two pressed samples on IR; a Photo
    // tap once the first pause has begun opens the album after both.
    board.tap(600, 240);
    ASSERT_TRUE(board.wait_line(kIr));
    ASSERT_TRUE(wait_for([&] { return own_sleeps().size() > before; }, Millis(5000)));
    board.tap(200, 240);
    ASSERT_TRUE(board.wait_line(kIr));
    ASSERT_TRUE(board.wait_line("→ Album"));
    const double album_seen = monotonic_ms();

    const auto all = own_sleeps();
    const std::vector<Sleep> pauses(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    ASSERT_EQ(pauses.size(), 2u);
    for (const Sleep &p : pauses)
        EXPECT_EQ(p.ns, 500'000'000) << "pause of " << p.ns / 1e6 << " ms";
    // Neither was cut short.
    EXPECT_TRUE(wall_agrees(500, pauses[1].ms - pauses[0].ms, 5000)) << pauses[1].ms - pauses[0].ms << " ms";
    EXPECT_GE(album_seen - pauses[1].ms, 500) << "the second pause ended early";
}

}  // namespace
