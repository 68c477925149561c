// The button widget: a rectangle given by its centre and size, drawn as a
// bitmap, a rounded or a square box with a two-pixel border, with an optional
// label and learned marker, and hit-tested against touch points.
#pragma once

#include <cstdint>

struct Button {
    int32_t cx;  // centre column
    int32_t cy;  // centre row
    int32_t half_w;  // drawn width is 2 * half_w
    int32_t half_h;  // drawn height is 2 * half_h
    uint32_t fill_color;  // background 0xRRGGBB
    uint32_t border_color;  // border 0xRRGGBB
    int32_t visible;  // 0: neither drawn nor hit
    int32_t learned;  // non-zero: draw the learned marker
    int32_t filled;  // non-zero: draw the background
    int32_t radius;  // corner radius; 0 or less: square corners
    const char *label;  // label text or null; owned by the caller
    uint32_t label_color;  // label 0xRRGGBB
    const uint32_t *bitmap;  // picture drawn instead of the shapes, or null
    int32_t bitmap_w;
    int32_t bitmap_h;
};

// The 16x16 glyphs of A-Z then 0-9, 32 bytes each.
extern const unsigned char font_16x16[1152];

// Fills every field: square corners, visible, not learned, filled, no label.
void button_init(Button *b, int cx, int cy, int width, int height, uint32_t fill, uint32_t border);
// The same with rounded corners of the given radius.
void button_init_rounded(Button *b, int cx, int cy, int width, int height, uint32_t fill, uint32_t border, int radius);
// Draws background, label and learned marker over whatever the screen holds.
void button_draw(const Button *b);
// 1 when the button is visible and (x, y) lies within it, edges included.
int button_hit(const Button *b, int x, int y);
void button_set_learned(Button *b, int flag);
void button_set_filled(Button *b, int flag);
