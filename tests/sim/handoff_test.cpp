// A held batch goes to the reader it was held for, whichever of the two
// readers polls the queue first; plain and fortified reads alike.
#include <filesystem>

#include <gtest/gtest.h>

#include "model/sim_board.h"

using namespace boardsim;

namespace {

// Every line of the batch must come from the one reader.
void expect_batch_read_by(SimBoard &board, const std::string &name, const std::vector<std::string> &events)
{
    for (const auto &e : events)
        ASSERT_TRUE(board.wait_line(name + " " + e)) << name << " " << e;
    EXPECT_FALSE(board.handoff_pending());
}

}  // namespace

class Handoff : public ::testing::TestWithParam<const char *> {};

TEST_P(Handoff, HeldBatchGoesToTheNamedReader)
{
    SimBoard board;
    board.start({GetParam()});
    ASSERT_TRUE(board.wait_line("ready")) << board.program().last_line(Stream::err);
    // Alternating, so each reader also gets batches while the other one polls.
    // Every tap at a point of its own: the board, like the kernel, leaves out
    // a coordinate that did not change.
    int at = 100;
    for (int round = 0; round < 3; ++round)
        for (Reader r : {Reader::get_touch_dir, Reader::ts_read}) {
            at += 10;
            const std::string x = std::to_string(raw_for_x(at)), y = std::to_string(raw_for_y(at));
            const std::vector<std::string> tap = {"3 0 " + x, "3 1 " + y, "1 330 1", "0 0 0", "1 330 0", "0 0 0"};
            board.hold(r);
            board.tap(at, at);
            expect_batch_read_by(board, reader_name(r), tap);
        }
    // Lines of the other reader would have been skipped by wait_line: check none exist.
    size_t ts = 0, dir = 0;
    for (const auto &l : board.program().lines(Stream::out)) {
        ts += l.rfind("ts_read", 0) == 0;
        dir += l.rfind("get_touch_dir", 0) == 0;
    }
    EXPECT_EQ(ts, 18u);
    EXPECT_EQ(dir, 18u);
}

INSTANTIATE_TEST_SUITE_P(PlainAndFortified, Handoff, ::testing::Values(HANDOFF_PROBE, HANDOFF_PROBE_FORTIFIED));

TEST(HandoffNotHeld, BatchGoesStraightIntoTheQueue)
{
    SimBoard board;
    board.start({HANDOFF_PROBE});
    ASSERT_TRUE(board.wait_line("ready"));
    board.event(3, 0, 77);
    ASSERT_TRUE(wait_for(
        [&] {
            for (const auto &l : board.program().lines(Stream::out))
                if (l == "ts_read 3 0 77" || l == "get_touch_dir 3 0 77")
                    return true;
            return false;
        },
        Millis(5000)));
    EXPECT_FALSE(std::filesystem::exists(board.root().host("/dev/input/event0.held")));
}
