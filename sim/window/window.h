// The simulated board as a desktop window: its screen live, the mouse as the
// finger, the keyboard as a handheld infrared remote, the buzzer heard, the
// LEDs and transmit frames shown beside the screen; optionally recorded.
#pragma once

#include <functional>
#include <string>

#include "model/sim_board.h"

namespace boardsim {

struct WindowOptions {
    int scale = 1;             // window pixels per screen pixel
    std::string record;        // scenario file to write; empty: no recording
    std::string program;       // shown in the title and the recording's header
    std::function<void(const std::string &)> say;  // prints one line of the window's own
};

// Runs the window for the program already started on board until the window
// is closed (or SIGINT/SIGTERM); stops the program then. Returns 0, or throws
// std::runtime_error when there is no display.
int run_window(SimBoard &board, const WindowOptions &options);

}  // namespace boardsim
