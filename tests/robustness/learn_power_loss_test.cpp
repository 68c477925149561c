// Power loss through the real Learn page: touchdesk learns a code for a key
// and is killed with SIGKILL at a random moment around the save. The code file
// must hold the old or the new nine bytes, and the next start-up must have
// removed whatever temporary file the kill left.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <random>

#include "desk.h"
#include "scale.h"

using namespace robust;

namespace {

const std::string line_a = "11 22 33\n", line_b = "44 55 66\n";

size_t temporaries(const fs::path &dir)
{
    size_t n = 0;
    for (const auto &entry : fs::directory_iterator(dir))
        n += entry.path().extension() == ".tmp";
    return n;
}

}  // namespace

// Stays in C++: it kills the program with SIGKILL at random moments, many times.
TEST(LearnPowerLoss, KilledDuringTheSaveLeavesTheOldOrTheNewCode)
{
    const int trials = robustness_scale(50, 200);
    TempDir dir("robust-desk");
    ASSERT_FALSE(dir.path().empty());
    const fs::path code_file = dir.path() / "ir_send_0.txt";
    std::ofstream(code_file, std::ios::binary) << line_a;

    // The kill lands anywhere from before the program has read the code's
    // bytes to after the save: within twice the time from the code to the
    // line of a whole save, measured first on this machine as it is now (a
    // millisecond here unloaded, many more under emulation on a busy one).
    std::mt19937 rng(20240612);
    int olds = 0, news = 0, bad = 0, leftovers = 0;
    long save_us = 0;
    {
        boardsim::SimBoard board;
        board.start({TOUCHDESK_PATH}, dir.path().string());
        ASSERT_TRUE(board.wait_line("Desktop: touch Photo(left) or IR(right) icon"));
        ASSERT_TRUE(open_ir_menu(board));
        board.tap(480, 260);
        ASSERT_TRUE(board.wait_line("=== Learn · Send ==="));
        board.tap(400, 150);
        ASSERT_TRUE(board.wait_line("Learn(SEND): waiting IR for btn 0..."));
        const auto sent = std::chrono::steady_clock::now();
        board.ir_send(0x11, 0x22, 0x33);
        ASSERT_TRUE(board.wait_line("  Learned SEND btn 0: 11 22 33"));
        save_us = static_cast<long>(
            std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - sent).count());
    }
    ASSERT_EQ(read_file(code_file), line_a);
    long span_us = std::max(2 * save_us, 3000L);
    for (int t = 0; t < trials; ++t) {
        // A machine whose load changed since the measurement can put every
        // kill on one side: the span then narrows or widens towards the save.
        if (t > 0 && t % 10 == 0) {
            if (olds == 0)
                span_us = std::max(span_us / 2, 1L);
            else if (news == 0)
                span_us *= 2;
        }
        std::uniform_int_distribution<long> delay_us(0, span_us);
        SCOPED_TRACE("trial " + std::to_string(t));
        const std::string before = read_file(code_file);
        const std::string after = before == line_a ? line_b : line_a;
        boardsim::SimBoard board;
        board.start({TOUCHDESK_PATH}, dir.path().string());
        ASSERT_TRUE(board.wait_line("Desktop: touch Photo(left) or IR(right) icon"));
        EXPECT_EQ(temporaries(dir.path()), 0u) << "start-up left a temporary file";
        ASSERT_TRUE(open_ir_menu(board));
        board.tap(480, 260);
        ASSERT_TRUE(board.wait_line("=== Learn · Send ==="));
        board.tap(400, 150);
        ASSERT_TRUE(board.wait_line("Learn(SEND): waiting IR for btn 0..."));

        const uint8_t b0 = after == line_a ? 0x11 : 0x44;
        board.ir_send(b0, uint8_t(b0 + 0x11), uint8_t(b0 + 0x22));
        // The power loss at a random moment around the save: the point of the test.
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
        kill(board.program().pid(), SIGKILL);
        ASSERT_EQ(board.exit_status(), 128 + SIGKILL);

        const std::string text = read_file(code_file);
        if (text == before)
            ++olds;
        else if (text == after)
            ++news;
        else
            ADD_FAILURE() << "code file holds \"" << text << "\"" << (++bad, "");
        leftovers += int(temporaries(dir.path()));
    }
    // The last kill's leftover goes at the next start too.
    {
        boardsim::SimBoard board;
        board.start({TOUCHDESK_PATH}, dir.path().string());
        ASSERT_TRUE(board.wait_line("Desktop: touch Photo(left) or IR(right) icon"));
        EXPECT_EQ(temporaries(dir.path()), 0u);
    }
    std::cout << "[ figures  ] " << trials << " kills on the Learn page: " << olds << " old code, " << news
              << " new code, " << bad << " other; " << leftovers
              << " temporary files left, all removed at the next start\n";
    EXPECT_EQ(bad, 0);
    // Both outcomes happen, so the kills really landed on both sides of the save.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
}
