// The desktop of slidetrial: a Photo and an IR button over the background
// picture. Photo opens the photo album, browsed with swipes.
#pragma once

// Loads the background picture and sets up the two buttons.
void desktop_init();
// Draws the desktop and serves its buttons and the album for ever.
[[noreturn]] void desktop_run();
