// The simulated board as a desktop window: its screen live, the mouse as the
// finger, the keyboard as a handheld infrared remote, the buzzer heard, the
// LEDs and transmit frames shown beside the screen; optionally recorded.
#pragma once

#include <functional>
#include <string>

#include "model/sim_board.h"

namespace boardsim {

struct WindowOptions {
    int scale = 1;  // window pixels per screen pixel (lowered to fit the display)
    std::string record;  // scenario file to write; empty: no recording
    std::string program;  // shown in the title and the recording's header
    std::string workdir;  // the program's working directory: the codes it has learned
    std::function<void()> start;  // starts the program on the board
    std::function<void(const std::string &)> say;  // prints one line of the window's own
};

// Runs the window for the program on board, started (options.start) once
// there is a display to show it on, until the window is closed (or
// SIGINT/SIGTERM); stops the program then. Returns 0, or throws
// std::runtime_error, the program not started, when there is no display.
int run_window(SimBoard &board, const WindowOptions &options);

}  // namespace boardsim
