// The photo album: up to ten pictures decoded when the album opens, one shown
// at a time centred on the screen, stepped through with wrap-around.
#pragma once

// Releases the previous pictures, loads up to ten of names[0 .. count - 1],
// makes entry 0 current. Draws nothing.
void album_init(const char *const names[], int count);
// Shows entry index when it exists and has a picture (and makes it current).
void album_show(int index);
// Steps to the following / preceding entry, wrapping around, and shows it.
void album_next();
void album_prev();
int album_current();
int album_count();
