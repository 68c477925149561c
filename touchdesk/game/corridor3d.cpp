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

constexpr int kScreenW = 800;
constexpr int kScreenH = 480;
constexpr int kBandH = 44;  // a press above this row ends the game

// The corridor's vanishing point and the far wall around it.
constexpr int kVx = kScreenW / 2;
constexpr int kVy = kBandH + (kScreenH - kBandH) / 2;
constexpr int kHalfW = kScreenW / 2;
constexpr int kHalfH = (kScreenH - kBandH) / 2;
constexpr int kFarDepth = 7;  // the far wall is 1/7 of the opening
constexpr int kBallDepth = 2;
constexpr int kBallR = 26;

constexpr uint32_t kBandColor = 0x141416;
constexpr uint32_t kLabelColor = 0x8E8E93;
constexpr uint32_t kEdgeColor = 0x5AC8FA;
constexpr uint32_t kBallColor = 0xFF9F0A;

int g_ball_x = kVx;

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
    const int hw = kHalfW * depth_den / depth_num;
    const int hh = kHalfH * depth_den / depth_num;
    return {kVx - hw, kVy - hh, kVx + hw, kVy + hh};
}

void draw_band()
{
    fb_fill(0, 0, kScreenW, kBandH, kBandColor);
    show_string(font_16x16, 16, 16, "TOUCH HERE TO EXIT", 20, 14, 16, 16, kLabelColor);
    show_string(font_16x16, 16, 16, "CORRIDOR 3D", kScreenW - 20 - 11 * 16, 14, 16, 16, kEdgeColor);
}

// Ceiling, walls and floor column by column: each column is cut by the two
// diagonals (or the far wall's edges) into three spans.
void draw_corridor()
{
    const Frame far = frame_at(kFarDepth, 1);
    for (int x = 0; x < kScreenW; ++x) {
        int top = far.y0;
        int bottom = far.y1;
        uint32_t wall = 0x2C2C2E;
        const int side = x < far.x0 ? far.x0 - x : x >= far.x1 ? x - far.x1 + 1 : 0;
        if (side > 0) {
            const int span = far.x0;  // columns between the screen edge and the far wall
            top = far.y0 - (far.y0 - kBandH) * side / span;
            bottom = far.y1 + (kScreenH - far.y1) * side / span;
            wall = shade(0x48484A, 2 * span - side, 2 * span);
        }
        fb_fill(x, kBandH, 1, top - kBandH, 0x1C1C1E);
        fb_fill(x, top, 1, bottom - top, wall);
        fb_fill(x, bottom, 1, kScreenH - bottom, 0x3A3A3C);
    }
    // Ribs of the corridor at growing depths, joined by the corner edges.
    for (int d = 3; d <= 2 * kFarDepth; d += d / 2) {
        const Frame f = frame_at(d, 2);
        draw_rect(f.x0, f.y0, f.x1 - f.x0, f.y1 - f.y0, shade(kEdgeColor, 2, 5));
    }
    draw_rect(far.x0, far.y0, far.x1 - far.x0, far.y1 - far.y0, kEdgeColor);
    draw_line(0, kBandH, far.x0, far.y0, kEdgeColor);
    draw_line(kScreenW - 1, kBandH, far.x1, far.y0, kEdgeColor);
    draw_line(0, kScreenH - 1, far.x0, far.y1, kEdgeColor);
    draw_line(kScreenW - 1, kScreenH - 1, far.x1, far.y1, kEdgeColor);
}

void draw_ball()
{
    const Frame f = frame_at(kBallDepth, 1);
    const int y = f.y1 - kBallR;
    // Its shadow: a flat ellipse on the floor under it.
    constexpr int shadow_h = 7;
    for (int dy = -shadow_h; dy <= shadow_h; ++dy) {
        const int hw = static_cast<int>(kBallR * std::sqrt(1.0 - double(dy * dy) / (shadow_h * shadow_h)));
        fb_fill(g_ball_x - hw, f.y1 + dy, 2 * hw + 1, 1, 0x1C1C1E);
    }
    draw_circle_fill(g_ball_x, y, kBallR, kBallColor);
    draw_circle_fill(g_ball_x - kBallR / 3, y - kBallR / 3, kBallR / 4, 0xFFD60A);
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
    const Frame f = frame_at(kBallDepth, 1);
    g_ball_x = std::clamp(x, f.x0 + kBallR, f.x1 - kBallR);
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
        if (y < kBandH)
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
