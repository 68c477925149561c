// corridor3d: the small game the desktop starts through the shell. It draws a
// corridor in perspective with a ball on its floor that follows the finger,
// and ends when the top band of the screen is touched.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "button.h"
#include "device.h"
#include "tools.h"

namespace {

constexpr int screen_w = 800;
constexpr int screen_h = 480;
constexpr int band_h = 44;  // a press above this row ends the game

// The corridor's vanishing point and the far wall around it.
constexpr int vx = screen_w / 2;
constexpr int vy = band_h + (screen_h - band_h) / 2;
constexpr int half_w = screen_w / 2;
constexpr int half_h = (screen_h - band_h) / 2;
constexpr int far_depth = 7;  // the far wall is 1/7 of the opening
constexpr int ball_depth = 2;
constexpr int ball_r = 26;

constexpr uint32_t band_color = 0x141416;
constexpr uint32_t label_color = 0x8E8E93;
constexpr uint32_t edge_color = 0x5AC8FA;
constexpr uint32_t ball_color = 0xFF9F0A;

int g_ball_x = vx;

uint32_t shade(uint32_t rgb, int num, int den)
{
    const auto scale = [&](int shift) { return (((rgb >> shift) & 0xFF) * num / den) << shift; };
    return scale(16) | scale(8) | scale(0);
}

// Corridor rectangle at a depth (1 = the screen's opening).
struct Frame {
    int x0, y0, x1, y1;
};

Frame frame_at(int depth_num, int depth_den)
{
    const int hw = half_w * depth_den / depth_num;
    const int hh = half_h * depth_den / depth_num;
    return {vx - hw, vy - hh, vx + hw, vy + hh};
}

void draw_band()
{
    fb_fill(0, 0, screen_w, band_h, band_color);
    show_string(font_16x16, 16, 16, "TOUCH HERE TO EXIT", 20, 14, 16, 16, label_color);
    show_string(font_16x16, 16, 16, "CORRIDOR 3D", screen_w - 20 - 11 * 16, 14, 16, 16, edge_color);
}

// Ceiling, walls and floor column by column: each column is cut by the two
// diagonals (or the far wall's edges) into three spans.
void draw_corridor()
{
    const Frame far = frame_at(far_depth, 1);
    for (int x = 0; x < screen_w; ++x) {
        int top = far.y0;
        int bottom = far.y1;
        uint32_t wall = 0x2C2C2E;
        const int side = x < far.x0 ? far.x0 - x : x >= far.x1 ? x - far.x1 + 1 : 0;
        if (side > 0) {
            const int span = far.x0;  // columns between the screen edge and the far wall
            top = far.y0 - (far.y0 - band_h) * side / span;
            bottom = far.y1 + (screen_h - far.y1) * side / span;
            wall = shade(0x48484A, 2 * span - side, 2 * span);
        }
        fb_fill(x, band_h, 1, top - band_h, 0x1C1C1E);
        fb_fill(x, top, 1, bottom - top, wall);
        fb_fill(x, bottom, 1, screen_h - bottom, 0x3A3A3C);
    }
    // Ribs of the corridor at growing depths, joined by the corner edges.
    for (int d = 3; d <= 2 * far_depth; d += d / 2) {
        const Frame f = frame_at(d, 2);
        draw_rect(f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0, shade(edge_color, 2, 5));
    }
    draw_rect(far.x0, far.y0, far.x1 - far.x0, far.y1 - far.y0, edge_color);
    draw_line(0, band_h, far.x0, far.y0, edge_color);
    draw_line(screen_w - 1, band_h, far.x1, far.y0, edge_color);
    draw_line(0, screen_h - 1, far.x0, far.y1, edge_color);
    draw_line(screen_w - 1, screen_h - 1, far.x1, far.y1, edge_color);
}

void draw_ball()
{
    const Frame f = frame_at(ball_depth, 1);
    const int y = f.y1 - ball_r;
    // Its shadow: a flat ellipse on the floor under it.
    constexpr int shadow_h = 7;
    for (int dy = -shadow_h; dy <= shadow_h; ++dy) {
        const int hw = static_cast<int>(ball_r * std::sqrt(1.0 - double(dy * dy) / (shadow_h * shadow_h)));
        fb_fill(g_ball_x - hw, f.y1 + dy, 2 * hw + 1, 1, 0x1C1C1E);
    }
    draw_circle_fill(g_ball_x, y, ball_r, ball_color);
    draw_circle_fill(g_ball_x - ball_r / 3, y - ball_r / 3, ball_r / 4, 0xFFD60A);
}

void draw_scene()
{
    draw_corridor();
    draw_ball();
    draw_band();
}

// The ball stays on the floor between the walls at its depth.
void move_ball(int x)
{
    const Frame f = frame_at(ball_depth, 1);
    g_ball_x = std::clamp(x, f.x0 + ball_r, f.x1 - ball_r);
}

}  // namespace

int main()
{
    // Line-buffered so these lines keep their place among the desktop's when
    // both write into one pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    device_init();
    std::printf("corridor3d: started\n");
    draw_scene();

    for (;;) {
        int x = 0;
        int y = 0;
        int pressed = 0;
        if (!ts_read(&x, &y, &pressed)) {
            usleep(10000);
            continue;
        }
        if (!pressed)
            continue;
        if (y < band_h)
            break;
        const int before = g_ball_x;
        move_ball(x);
        if (g_ball_x != before)
            draw_scene();
    }

    std::printf("corridor3d: ended\n");
    device_deinit();
    return 0;
}
