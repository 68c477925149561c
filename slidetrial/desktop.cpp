// The desktop of slidetrial: two plain buttons over the background picture,
// polled with ts_read. Photo runs the album, stepped by swipes from
// get_touch_dir and left by a press in the top-left corner; IR only reports
// that it is not there.
#include "desktop.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "album.h"
#include "button.h"
#include "device.h"

namespace {

constexpr int kBtnSize = 120;
constexpr uint32_t kBtnFill = 0x505050;
constexpr uint32_t kBtnBorder = 0xFFFFFF;
constexpr int kCornerW = 80;  // a press left of this column and above
constexpr int kCornerH = 60;  // this row leaves the album
constexpr useconds_t kIrPauseUs = 500000;

constexpr const char *album_list[] = {"images/photo_1.bmp", "images/photo_2.bmp", "images/photo_3.bmp"};
constexpr int kAlbumLen = sizeof album_list / sizeof album_list[0];

// The background picture; null when it did not load.
uint32_t *g_bg = nullptr;
int g_bg_w = 0;
int g_bg_h = 0;

Button g_photo_btn;
Button g_ir_btn;

void draw_desktop()
{
    if (g_bg)
        bmp_display(g_bg, g_bg_w, g_bg_h);
    else
        fb_clear();
    button_draw(&g_photo_btn);
    button_draw(&g_ir_btn);
}

// One swipe check, then every pending sample, until a pass has seen a press
// in the corner. The two readers share the queue, so each event counts only
// for the one that read it.
void run_album()
{
    album_init(album_list, kAlbumLen);
    album_show(0);
    bool leave = false;
    while (!leave) {
        switch (get_touch_dir()) {
        case SWIPE_LEFT:
            album_next();
            break;
        case SWIPE_RIGHT:
            album_prev();
            break;
        default:
            break;
        }
        int x = 0, y = 0, pressed = 0;
        while (ts_read(&x, &y, &pressed) > 0)
            if (pressed && x < kCornerW && y < kCornerH)
                leave = true;
        // Both readers have read the queue to its end.
        if (!leave)
            board_idle();
    }
}

}  // namespace

void desktop_init()
{
    g_bg = bmp_load("icon/background.bmp", &g_bg_w, &g_bg_h);
    if (!g_bg) {
        std::puts("Desktop: no background, using black");
        fb_clear();
    }
    button_init(&g_photo_btn, 200, 240, kBtnSize, kBtnSize, kBtnFill, kBtnBorder);
    button_init(&g_ir_btn, 600, 240, kBtnSize, kBtnSize, kBtnFill, kBtnBorder);
    std::puts("Desktop init OK");
}

void desktop_run()
{
    draw_desktop();
    std::puts("Desktop: touch Photo(left) or IR(right) icon");
    for (;;) {
        int x = 0, y = 0, pressed = 0;
        if (ts_read(&x, &y, &pressed) <= 0) {
            board_idle();
            continue;
        }
        if (!pressed)
            continue;
        // Every pressed sample counts, the reports of a finger held down too.
        if (button_hit(&g_photo_btn, x, y)) {
            std::puts("→ Album");
            run_album();
            draw_desktop();
        }
        if (button_hit(&g_ir_btn, x, y)) {
            std::puts("→ IR (not implemented yet)");
            usleep(kIrPauseUs);
        }
    }
}
