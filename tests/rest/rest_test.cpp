// The idle wait (TOUCHDESK_IDLE_WAIT) and the screen blank
// (TOUCHDESK_BLANK_MINUTES) on the simulated board: what a scenario cannot
// say. Off, the wait makes no call at all; on, the device record is the same
// apart from the waits; a dark board waits without a deadline; the blank
// switches the console's own blank timer off.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "files.h"
#include "model/scenario.h"
#include "model/sim_board.h"
#include "model/wait.h"
#include "temp_dir.h"

using namespace boardsim;

namespace {

// A setting in this process's environment, which the program inherits, for
// the length of a test.
class Setting {
public:
    Setting(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
    ~Setting() { unsetenv(name_); }
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;

private:
    const char *name_;
};

// touchdesk on a fresh board with learned codes 10 20 30 (UP) .. 14 24 34.
class Rest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        for (int k = 0; k < 5; ++k)
            write_file(dir_.path() / ("ir_recv_" + std::to_string(k) + ".txt"),
                       std::to_string(10 + k) + " " + std::to_string(20 + k) + " " + std::to_string(30 + k) + "\n");
    }
    void start() { board_.start({TOUCHDESK_PATH}, dir_.path().string()); }
    // Runs the lines as a scenario; the failure, or empty.
    std::string run(const std::string &lines)
    {
        Scenario s(board_);
        std::istringstream in("timeout 20000\n" + lines);
        const auto f = s.run(in);
        return f ? std::to_string(f->line) + ": " + f->text + ": " + f->seen : "";
    }
    std::vector<Note> waits()
    {
        std::vector<Note> out;
        for (const Note &n : board_.outputs().notes())
            if (n.what == "wait")
                out.push_back(n);
        return out;
    }

    TempDir dir_{"rest"};
    SimBoard board_;
};

// Every device write in order (the buzzer's and the LEDs', by value), and
// the program's sleeps, a run of polling sleeps of one length (a lift wait's)
// counted once: how many a lift wait makes is the machine's timing.
std::vector<std::string> device_record(SimBoard &board)
{
    std::vector<std::string> out;
    for (const Sample &s : board.outputs().buzzer())
        out.push_back("beep " + std::to_string(s.value));
    for (int n = 1; n <= 5; ++n)
        for (const Sample &s : board.outputs().led(n))
            out.push_back("led" + std::to_string(n) + " " + std::to_string(s.value));
    std::string last;
    for (const double ms : board.program_sleeps().value_or(std::vector<double>{})) {
        const std::string sleep = "sleep " + std::to_string(ms);
        if (sleep != last)
            out.push_back(sleep);
        last = sleep;
    }
    return out;
}

// The desktop, the IR menu and its Receive page with a matched code (tones,
// an LED), back to the menu: every loop with a wait, and the lift waits.
constexpr const char *kThroughTheScreens = R"(wait-line Desktop: touch Photo(left) or IR(right) icon
tap 640 260
wait-line → IR
wait-read
tap 700 470
wait-line [Send] [Recv] [Learn] [Back]
tap 320 260
wait-line === Receive ===
wait-read
ir 10 20 30
wait-line   → matched recv[0]
expect-tones 80 (40) 80 200
expect-led 1 on
tap 400 20
wait-line [Send] [Recv] [Learn] [Back]
tap 480 260
wait-line === Learn · Send ===
tap 400 20
wait-line [Send] [Recv] [Learn] [Back]
)";

TEST_F(Rest, TheWaitChangesNothingButTheWaits)
{
    std::vector<std::string> records[2];
    for (const bool on : {false, true}) {
        SCOPED_TRACE(on ? "wait on" : "wait off");
        SimBoard board;
        const Setting wait("TOUCHDESK_IDLE_WAIT", on ? "1" : "0");
        board.start({TOUCHDESK_PATH}, dir_.path().string());
        Scenario s(board);
        std::istringstream in(std::string("timeout 20000\n") + kThroughTheScreens);
        const auto f = s.run(in);
        ASSERT_FALSE(f) << f->line << ": " << f->text << ": " << f->seen;
        // Before the stop: what the exit's clean-up writes is not the loops'
        // doing, and a killed program may not get to write it.
        records[on] = device_record(board);
        board.stop();
        size_t waited = 0;
        for (const Note &n : board.outputs().notes())
            waited += n.what == "wait";
        // Off, not one poll in any loop; on, the loops waited.
        if (on)
            EXPECT_GT(waited, 0U);
        else
            EXPECT_EQ(waited, 0U);
    }
    EXPECT_NE(std::find(records[0].begin(), records[0].end(), "led1 1"), records[0].end());
    EXPECT_EQ(records[0], records[1]);
}

TEST_F(Rest, ADarkBoardWaitsWithoutADeadline)
{
    const Setting wait("TOUCHDESK_IDLE_WAIT", "1");
    const Setting blank("TOUCHDESK_BLANK_MINUTES", "1");
    start();
    ASSERT_EQ(run("wait-line Desktop: touch Photo(left) or IR(right) icon\n"), "");
    // Lit, the wait ends when the blank is due, a minute at most away.
    ASSERT_TRUE(wait_for([&] { return !waits().empty(); }, Millis(5000)));
    EXPECT_GT(waits().back().value, 0);
    EXPECT_LE(waits().back().value, 60000);
    ASSERT_EQ(run("pass-time 61000\nexpect-display dark\n"), "");
    // Dark, nothing is due: the board sleeps until a touch or a key, and
    // nothing wakes it meanwhile.
    ASSERT_TRUE(wait_for([&] { return waits().back().value == -1; }, Millis(5000)));
    const size_t before = waits().size();
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(waits().size(), before);
    ASSERT_EQ(run("ir 11 21 31\nexpect-display lit\nexpect-lines 0 IR remote\n"), "");
}

// A port whose line went away reports a hang-up to every wait: it is left
// out, so the desktop still sleeps, and still answers the panel.
TEST_F(Rest, AHungUpPortEndsNoWait)
{
    const Setting wait("TOUCHDESK_IDLE_WAIT", "1");
    start();
    ASSERT_EQ(run("wait-line Desktop: touch Photo(left) or IR(right) icon\n"), "");
    ASSERT_TRUE(wait_for([&] { return !waits().empty(); }, Millis(5000)));
    board_.hang_up_pty();
    // The hang-up ends one wait; once the next has begun, none follows.
    size_t settled = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            const size_t now = waits().size();
            std::this_thread::sleep_for(Millis(100));
            settled = waits().size();
            return settled == now;
        },
        Millis(5000)));
    std::this_thread::sleep_for(Millis(300));
    EXPECT_EQ(waits().size(), settled);
    ASSERT_EQ(run("swipe 200 420 600 420\nwait-line Desktop swipe: RIGHT\n"), "");
}

TEST_F(Rest, TheBlankSwitchesTheConsolesBlankTimerOff)
{
    const struct {
        const char *minutes;
        std::string console;  // what the console's file holds once the desktop shows
    } cases[] = {
        {"0", "graphics\n"},
        {"5", "write \\033[9;0]\ngraphics\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minutes);
        SimBoard board;
        board.root().write_file("/dev/tty0", "");
        const Setting blank("TOUCHDESK_BLANK_MINUTES", c.minutes);
        board.start({TOUCHDESK_PATH}, dir_.path().string());
        ASSERT_TRUE(board.wait_line("Desktop: touch Photo(left) or IR(right) icon"));
        EXPECT_EQ(read_file(board.root().host("/dev/tty0")), c.console);
    }
}

}  // namespace
