// A sync point for scenarios: the program has read every touch event written
// so far, plus a moment for the empty read that ends its loop, so the next
// touch reaches whatever screen comes after (no guessed sleeps).
#pragma once

#include <chrono>
#include <thread>

#include "model/sim_board.h"

inline bool touch_settled(boardsim::SimBoard &board)
{
    const bool read = board.wait_touch_consumed();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return read;
}
