// The recorder's scenario text, and that the scenario engine replays it.
#include <gtest/gtest.h>

#include <sstream>

#include "model/scenario.h"
#include "model/sim_board.h"
#include "window/recorder.h"

namespace {

using boardsim::Recorder;
using std::chrono::microseconds;

const std::string kHeader = "# recorded at the boardsim window from probe\n"
                            "# replay: boardsim run --script FILE -- probe\n";

TEST(Recorder, PausesCommandsAndEnd)
{
    std::ostringstream out;
    const auto t0 = Recorder::Clock::now();
    auto at = [&](long us) { return t0 + microseconds(us); };
    Recorder r(out, "probe", t0);
    r.press(10, 20, at(1'500'400));
    r.move(11, 21, at(1'500'900));  // under 1 ms since the last pause: no pause line
    r.move(12, 22, at(1'501'500));  // with the remainder carried, 1 ms has passed
    r.release(at(1'501'500));
    r.wait_read(at(1'801'500));  // the program had read them before the key
    r.wait_read(at(1'801'500));  // no touch since: nothing more to wait for
    r.ir({0x00, 0xFF, 0x1C}, at(1'801'500));
    r.expect_pixel(10, 20, 0xFF00FF00, at(1'801'500));  // alpha dropped
    r.wait_line("", at(1'802'000));  // nothing printed yet: nothing recorded
    r.wait_line("  touch 10 20", at(1'802'000));
    r.finish(at(2'000'000));
    r.finish(at(3'000'000));  // once only
    EXPECT_EQ(out.str(), kHeader + "sleep 1500\npress 10 20\nmove 11 21\nsleep 1\nmove 12 22\nrelease\n"
                                   "sleep 300\nwait-read\nir 00 FF 1C\nexpect-pixel 10 20 0x00FF00\n"
                                   "sleep 1\nwait-line   touch 10 20\nsleep 198\nstop\n");
}

TEST(Recorder, ExitEndsTheScriptWithoutStop)
{
    std::ostringstream out;
    const auto t0 = Recorder::Clock::now();
    Recorder r(out, "probe", t0);
    r.expect_exit(3, t0);
    r.press(1, 1, t0);
    r.finish(t0);
    EXPECT_EQ(out.str(), kHeader + "expect-exit 3\n");
}

// The replay hint names the session's working directory, where the
// program's pictures and codes are, so it runs from any folder as written.
TEST(Recorder, ReplayHintNamesTheWorkingDirectory)
{
    const struct {
        const char *program, *workdir, *hint;
    } cases[] = {
        {"probe", "", "# replay: boardsim run --script FILE -- probe\n"},
        {"/b/touchdesk/touchdesk", "/b/run",
         "# replay: boardsim run --script FILE --workdir /b/run -- /b/touchdesk/touchdesk\n"},
        {"/my dir/td", "/my dir/it's",
         "# replay: boardsim run --script FILE --workdir '/my dir/it'\\''s' -- '/my dir/td'\n"},
    };
    for (const auto &c : cases) {
        std::ostringstream out;
        Recorder r(out, c.program, Recorder::Clock::now(), c.workdir);
        const std::string text = out.str();
        EXPECT_EQ(text.substr(text.find('\n') + 1), c.hint) << c.workdir;
    }
}

// What the recorder writes is the scenario language: replayed against the
// stand-in program, every line holds.
TEST(Recorder, ScriptReplaysOnTheBoard)
{
    std::stringstream script;
    const auto t0 = Recorder::Clock::now();
    Recorder r(script, "probe", t0);
    r.wait_line("ready 800x480", t0);
    r.press(30, 40, t0 + std::chrono::milliseconds(20));
    r.release(t0 + std::chrono::milliseconds(40));
    r.wait_line("touch 30 40", t0 + std::chrono::milliseconds(40));
    r.expect_pixel(30, 40, 0x00FF00, t0 + std::chrono::milliseconds(40));
    r.wait_read(t0 + std::chrono::milliseconds(50));
    r.ir({0x0A, 0x0B, 0x0C}, t0 + std::chrono::milliseconds(50));
    r.wait_line("ir 0A 0B 0C", t0 + std::chrono::milliseconds(50));
    r.finish(t0 + std::chrono::milliseconds(60));

    boardsim::SimBoard board;
    board.start({BOARD_PROBE});
    boardsim::Scenario scenario(board);
    auto failure = scenario.run(script);
    EXPECT_FALSE(failure) << failure->line << ": " << failure->text << " (" << failure->seen << ")";
    EXPECT_TRUE(scenario.ended());
    EXPECT_TRUE(board.outputs().led_on(2));
}

}  // namespace
