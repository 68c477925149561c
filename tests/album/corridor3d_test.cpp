// The stand-in game on the simulated board: it takes the screen, follows a
// touch below the top band, and ends with status 0 on a touch inside it.
#include <gtest/gtest.h>

#include "model/sim_board.h"

namespace {

constexpr uint32_t band_color = 0x141416;
constexpr uint32_t ball_color = 0xFF9F0A;

// Starts the game and waits for its first picture: the band, and the ball in
// the middle of the floor.
void start_game(boardsim::SimBoard &board)
{
    board.start({CORRIDOR3D_PATH});
    ASSERT_TRUE(board.wait_line("corridor3d: started"));
    EXPECT_TRUE(board.wait_pixel(2, 2, band_color));
    EXPECT_TRUE(board.wait_pixel(400, 350, ball_color));
}

TEST(Corridor3d, FollowsTouchesAndEndsOnTheTopBand)
{
    boardsim::SimBoard board;
    ASSERT_NO_FATAL_FAILURE(start_game(board));

    // Row 44 is the first row below the band: the ball moves to the left
    // wall instead of the game ending.
    board.tap(100, 44);
    EXPECT_TRUE(board.wait_pixel(236, 350, ball_color));

    board.tap(700, 43);
    EXPECT_TRUE(board.wait_line("corridor3d: ended"));
    EXPECT_EQ(board.exit_status(), 0);
}

// A program that opens the panel after another has used it: the panel sends
// only coordinates that change, so a first touch in the column of the last
// one brings its row alone, and the column is the device's current one.
TEST(Corridor3d, SecondRunFollowsATouchInTheLastColumn)
{
    boardsim::SimBoard board;
    ASSERT_NO_FATAL_FAILURE(start_game(board));
    board.tap(300, 200);
    EXPECT_TRUE(board.wait_pixel(300, 350, ball_color));
    ASSERT_TRUE(board.wait_touch_read());
    board.stop();

    // Its own picture replaces the last run's before it reads the panel.
    ASSERT_NO_FATAL_FAILURE(start_game(board));
    board.tap(300, 400);
    EXPECT_TRUE(board.wait_pixel(300, 350, ball_color));
    board.tap(700, 43);
    EXPECT_TRUE(board.wait_line("corridor3d: ended"));
}

}  // namespace
