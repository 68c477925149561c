// A sync point for scenarios: the program has read every touch event written
// so far and then found the queue empty, so the loop that read them has ended
// and the next touch reaches whatever screen comes after (no guessed sleeps).
#pragma once

#include "model/sim_board.h"

inline bool touch_settled(boardsim::SimBoard &board)
{
    return board.wait_touch_read();
}
