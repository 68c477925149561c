// The board's settings: environment variables that begin with TOUCHDESK_
// (and tslib's TSLIB_CALIBFILE, which board owners already set), read once, at the first question. Each default is what
// the board the programs were made for needs, so a board like it sets nothing and sees no change.
#pragma once

#include <string>
#include <vector>

// One setting as the table lists it.
struct BoardSetting {
    const char *name;  // the environment variable
    const char *fallback;  // its default, as it would be written
    const char *values;  // what it takes, in words
    const char *meaning;  // what it does, in one line
};

// Every setting, in the order of the deploy guide's table.
const std::vector<BoardSetting> &board_setting_table();

// The value in force: the variable's, when it is set and one the setting
// takes; otherwise the default. A value the setting does not take is said
// once on standard error, naming the default used instead.
std::string board_setting(const char *name);
// Whether the variable is set to a value the setting takes.
bool board_setting_given(const char *name);

// TOUCHDESK_ROTATE: the clockwise turn of the screen on the panel, 0, 90,
// 180 or 270 degrees.
int board_rotation();

// TOUCHDESK_DISPLAY: the display's device when it is set, else "" (the
// programs then take /dev/fb0, or /dev/dri/card0 where there is no /dev/fb0).
std::string board_display();
// Whether a display's path is a DRM card's (under /dev/dri/), not a
// framebuffer's.
bool board_display_is_card(const std::string &path);
