// Integer shape drawing on the framebuffer, clipped point by point.
#pragma once

#include <cstdint>

void draw_circle(int cx, int cy, int r, uint32_t color);
void draw_circle_fill(int cx, int cy, int r, uint32_t color);
// One-pixel outline of the w x h rectangle at (x, y).
void draw_rect(int x, int y, int w, int h, uint32_t color);
// Exactly fb_fill.
void draw_rect_fill(int x, int y, int w, int h, uint32_t color);
// Horizontal and vertical strokes of 2s + 1 pixels through the centre.
void draw_cross(int cx, int cy, int s, uint32_t color);
// Bresenham line including both end points.
void draw_line(int x0, int y0, int x1, int y1, uint32_t color);
