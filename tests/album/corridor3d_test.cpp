// The stand-in game on the simulated board: it takes the screen, follows a
// touch below the top band, and ends with status 0 on a touch inside it.
#include <gtest/gtest.h>

#include "model/sim_board.h"

namespace {

constexpr uint32_t band_color = 0x141416;
constexpr uint32_t ball_color = 0xFF9F0A;

TEST(Corridor3d, FollowsTouchesAndEndsOnTheTopBand)
{
    boardsim::SimBoard board;
    board.start({CORRIDOR3D_PATH});
    ASSERT_TRUE(board.wait_line("corridor3d: started"));
    EXPECT_TRUE(board.wait_pixel(2, 2, band_color));

    // Row 44 is the first row below the band: the ball moves to the left
    // wall instead of the game ending.
    board.tap(100, 44);
    EXPECT_TRUE(board.wait_pixel(236, 350, ball_color));

    board.tap(700, 43);
    EXPECT_TRUE(board.wait_line("corridor3d: ended"));
    EXPECT_EQ(board.exit_status(), 0);
}

}  // namespace
