// The game as touchdesk starts it: through the shell, from the run directory,
// on the same simulated board. In a cross build this crosses from the ARM
// program to the host's shell and back into the emulator.
#include <gtest/gtest.h>

#include "model/sim_board.h"

namespace {

TEST(ShellGame, StartsFromTheRunDirectoryOnTheSameBoard)
{
    boardsim::SimBoard board;
    board.start({SHELL_GAME_PROBE}, BOARD_RUN_DIR);
    ASSERT_TRUE(board.wait_line("corridor3d: started"));
    board.tap(700, 20);
    EXPECT_TRUE(board.wait_line("corridor3d: ended"));
    EXPECT_TRUE(board.wait_line("probe: game status 0"));
    EXPECT_EQ(board.exit_status(), 0);
    // Nothing else, in particular no loader complaining about the preload.
    EXPECT_EQ(board.program().lines(boardsim::Stream::err), std::vector<std::string>{});
}

}  // namespace
