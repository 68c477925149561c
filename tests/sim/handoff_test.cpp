// A held batch goes to the reader it was held for, whichever of the two
// readers polls the queue first; plain and fortified reads alike.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "model/sim_board.h"
#include "model/wait.h"

using namespace boardsim;

namespace {

// Every line of the batch must come from the one reader.
void expect_batch_read_by(SimBoard &board, const std::string &name, const std::vector<std::string> &events)
{
    for (const auto &e : events)
        ASSERT_TRUE(board.wait_line(name + " " + e)) << name << " " << e;
    EXPECT_FALSE(board.handoff_pending());
}

// A probe by its file's name: ctest's names stay short and the same on every
// machine.
struct HandoffProbe {
    const char *name;
    const char *path;
};
void PrintTo(const HandoffProbe &p, std::ostream *os)
{
    *os << p.name;
}

}  // namespace

class Handoff : public ::testing::TestWithParam<HandoffProbe> { };

TEST_P(Handoff, HeldBatchGoesToTheNamedReader)
{
    SimBoard board;
    board.start({GetParam().path});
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

INSTANTIATE_TEST_SUITE_P(PlainAndFortified, Handoff,
                         ::testing::Values(HandoffProbe{"plain", HANDOFF_PROBE},
                                           HandoffProbe{"fortified", HANDOFF_PROBE_FORTIFIED}),
                         [](const auto &info) { return std::string(info.param.name); });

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

// A batch held for a reader the program does not have is named on standard
// error rather than left to a time limit; with BOARDSIM_DEBUG the interposer
// also traces its path rewrites, hand-offs and device records there.
TEST(HandoffDiagnostics, MissingReaderIsNamedAndTheInterposerTraces)
{
    ASSERT_EQ(setenv("BOARDSIM_DEBUG", "1", 1), 0);
    SimBoard stand_in, readers;
    stand_in.start({BOARD_PROBE});
    readers.start({HANDOFF_PROBE});
    unsetenv("BOARDSIM_DEBUG");
    ASSERT_TRUE(stand_in.wait_line("ready 800x480"));
    ASSERT_TRUE(readers.wait_line("ready"));

    stand_in.hold(Reader::get_touch_dir);
    stand_in.tap(100, 100);
    EXPECT_TRUE(stand_in.wait_stderr("boardsim: a touch batch is held for get_touch_dir, but this program has no "
                                     "function get_touch_dir (symbol _Z13get_touch_dir...): it is never handed over"));
    stand_in.ir_send(0x0A, 0x0B, 0x0C);
    ASSERT_TRUE(wait_for([&] { return stand_in.outputs().led_on(2); }, Millis(5000)));

    readers.hold(Reader::ts_read);
    readers.tap(120, 120);
    EXPECT_TRUE(readers.wait_stderr("boardsim: the batch held for ts_read handed over"));

    const auto traced = [](SimBoard &b, const std::string &part) {
        return wait_for(
            [&] {
                const auto lines = b.program().lines(Stream::err);
                return std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
                    return l.starts_with("boardsim: ") && l.find(part) != std::string::npos;
                });
            },
            Millis(5000));
    };
    EXPECT_TRUE(traced(stand_in, "/dev/fb0 -> " + stand_in.root().host("/dev/fb0")));
    EXPECT_TRUE(traced(stand_in, " led2 1 tid "));

    // Without the switch nothing is traced.
    SimBoard quiet;
    quiet.start({HANDOFF_PROBE});
    ASSERT_TRUE(quiet.wait_line("ready"));
    quiet.hold(Reader::ts_read);
    quiet.tap(140, 140);
    ASSERT_TRUE(quiet.wait_touch_read());
    for (const auto &l : quiet.program().lines(Stream::err))
        EXPECT_FALSE(l.starts_with("boardsim: ")) << l;
}
