// The desktop of touchdesk: three icons (Photo, Game, IR) opened by touch or
// by a learned remote, and the main loop that runs the album, the game and
// the infrared application as nested screens.
#pragma once

struct Button;

// Loads the desktop's pictures, sets up the icon hit areas, prints "Desktop init OK".
void desktop_init();
// Draws the desktop and runs its loop with all nested screens; never returns.
[[noreturn]] void desktop_run();
// Draws background, icons and the selection frame of the selected icon.
void draw_desktop();
// Draws the 3-pixel white frame 4 pixels outside the button's rectangle.
void draw_sel_box(const Button *b);
// Returns once a release sample has been read and the touch queue is empty after it.
void wait_finger_up();
// wait_finger_up, then discards pending infrared input.
void drain_both();
