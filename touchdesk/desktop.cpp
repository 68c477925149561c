// The desktop launcher of touchdesk: draws the icons, polls touch and remote
// in one loop, and runs the album, the game and the infrared application as
// nested screens, taking the screen back after each.
#include "desktop.h"

#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "album.h"
#include "button.h"
#include "device.h"
#include "ir_app.h"
#include "picture.h"

namespace {

constexpr uint32_t kBgFallback = 0x1C1C1E;
constexpr uint32_t kIconFill = 0x1C1C1E;
constexpr uint32_t kIconBorder = 0x8E8E93;
constexpr uint32_t kFrameColor = 0xFFFFFF;
constexpr int kIconSize = 100;
constexpr int kIconRadius = 12;
constexpr int kIconY = 260;
constexpr int kFrameGap = 4;  // between the button's rectangle and the frame
constexpr int kFrameThick = 3;
// A move must be longer than this to count as a swipe: a move of exactly
// 30 px is none here, though the library's get_touch_dir counts it. That is
// on purpose: the desktop and its album read whole samples with ts_read and
// judge their strokes themselves (get_touch_dir would read the queue on its
// own), and they keep the edge they have always had, which the desktop_swipe
// and album scenarios pin; the trial programs keep the library's.
constexpr int kSwipeMin = 30;
constexpr int kTopBandH = 44;  // a press above this row leaves the album
constexpr useconds_t kLiftPollUs = 20000;
constexpr useconds_t kAlbumKeyPauseUs = 50000;

constexpr std::array<const char *, 3> kAlbumList = {"images/photo_1.bmp", "images/photo_2.bmp", "images/photo_3.bmp"};

// The desktop's pictures, loaded once; null when the file did not load.
Picture g_bg;
Picture g_icon_photo;
Picture g_icon_game;
Picture g_icon_ir;

// Hit areas of the icons and the geometry of the selection frame.
Button g_photo_btn;
Button g_game_btn;
Button g_ir_btn;

// -1 none, 0 Photo, 1 Game, 2 IR.
int g_selected = -1;

enum Entry { ENTRY_PHOTO = 0, ENTRY_GAME = 1, ENTRY_IR = 2 };

struct Icon {
    const char *path;
    Picture *picture;
    Button *btn;
};

// In selection order, left to right.
constexpr std::array<Icon, 3> kIcons = {{
    {"icon/photo_icon.bmp", &g_icon_photo, &g_photo_btn},
    {"icon/game_icon.bmp", &g_icon_game, &g_game_btn},
    {"icon/ir_icon.bmp", &g_icon_ir, &g_ir_btn},
}};

// A touch followed from its first pressed sample to its release, for swipes.
struct Stroke {
    bool active = false;
    int start_x = -1;
    int start_y = -1;

    void press(int x, int y)
    {
        if (active)
            return;
        active = true;
        start_x = x;
        start_y = y;
    }
    // Ends the stroke at a release sample; true when it was a horizontal
    // swipe, its horizontal distance then in dx.
    bool release(int x, int y, int &dx)
    {
        if (!active)
            return false;
        dx = x - start_x;
        const int dy = y - start_y;
        *this = Stroke{};
        return std::abs(dx) > std::abs(dy) && std::abs(dx) > kSwipeMin;
    }
};

void run_album(bool swipes);
void run_game();
void run_ir();

}  // namespace

void desktop_init()
{
    // The first frame decodes it onto the screen; the Image is made for the
    // frames after.
    g_bg = picture_load_deferred("icon/background.bmp");
    for (const Icon &icon : kIcons)
        *icon.picture = picture_load(icon.path);

    for (int i = 0; i < static_cast<int>(kIcons.size()); ++i) {
        Button *b = kIcons[i].btn;
        button_init_rounded(b, 160 + 240 * i, kIconY, kIconSize, kIconSize, kIconFill, kIconBorder, kIconRadius);
        // Only hit areas: the desktop draws the icon pictures itself.
        button_set_filled(b, 0);
    }
    printf("Desktop init OK\n");
}

void draw_desktop()
{
    if (!picture_display(g_bg))
        fb_fill(0, 0, 800, 480, kBgFallback);

    for (const Icon &icon : kIcons) {
        const Picture &p = *icon.picture;
        if (!p.pixels)
            continue;
        show_bmp(p.pixels, p.w, p.h, icon.btn->cx - p.w / 2, icon.btn->cy - p.h / 2);
    }
    if (g_selected >= 0 && g_selected < static_cast<int>(kIcons.size()))
        draw_sel_box(kIcons[g_selected].btn);
}

void draw_sel_box(const Button *b)
{
    const int left = b->cx - b->half_w - kFrameGap;
    const int top = b->cy - b->half_h - kFrameGap;
    const int w = 2 * (b->half_w + kFrameGap);
    const int h = 2 * (b->half_h + kFrameGap);
    fb_fill(left, top, w, kFrameThick, kFrameColor);
    fb_fill(left, top + h - kFrameThick, w, kFrameThick, kFrameColor);
    fb_fill(left, top, kFrameThick, h, kFrameColor);
    fb_fill(left + w - kFrameThick, top, kFrameThick, h, kFrameColor);
}

void wait_finger_up()
{
    bool down = true;
    for (;;) {
        int x = 0;
        int y = 0;
        int pressed = 0;
        while (ts_read(&x, &y, &pressed) > 0)
            down = pressed != 0;
        if (!down)
            return;
        usleep(kLiftPollUs);
    }
}

void drain_both()
{
    wait_finger_up();
    ir_flush();
}

namespace {

// Opens an icon touched on the desktop.
void open_by_touch(int entry)
{
    g_selected = entry;
    switch (entry) {
    case ENTRY_PHOTO:
        printf("→ Album\n");
        wait_finger_up();
        run_album(true);
        break;
    case ENTRY_GAME:
        printf("→ Game\n");
        wait_finger_up();
        run_game();
        break;
    case ENTRY_IR:
        printf("→ IR\n");
        wait_finger_up();
        run_ir();
        break;
    }
}

// A remote key on the desktop; true when it opened an entry.
bool handle_key(int key)
{
    switch (key) {
    case KEY_RT:
        g_selected = g_selected < ENTRY_IR ? g_selected + 1 : ENTRY_IR;
        draw_desktop();
        return false;
    case KEY_LT:
        g_selected = g_selected == -1 ? ENTRY_IR : g_selected > ENTRY_PHOTO ? g_selected - 1 : ENTRY_PHOTO;
        draw_desktop();
        return false;
    case KEY_OK:
        switch (g_selected) {
        case ENTRY_PHOTO:
            run_album(false);
            return true;
        case ENTRY_GAME:
            printf("→ Game (remote)\n");
            run_game();
            return true;
        case ENTRY_IR:
            run_ir();
            return true;
        }
        return false;
    default:
        return false;
    }
}

// Leaving a screen: the finger is off the panel, stale input is gone and the
// desktop is back.
void back_to_desktop()
{
    drain_both();
    draw_desktop();
}

// LT shows the next picture and RT the previous one; other keys do nothing.
void album_step(int key)
{
    if (key == KEY_LT)
        album_next();
    else if (key == KEY_RT)
        album_prev();
}

// The album, browsed with swipes when opened by touch, with LT/RT of the
// remote in both cases, and left by UP or a press in the top band.
void run_album(bool swipes)
{
    album_init(kAlbumList.data(), static_cast<int>(kAlbumList.size()));
    album_show(0);
    Stroke stroke;
    bool running = true;
    while (running) {
        int key = 0;
        bool found = false;
        while (ir_poll(&key)) {
            found = true;
            if (key == KEY_UP) {
                running = false;
                break;
            }
            album_step(key);
            usleep(kAlbumKeyPauseUs);
        }

        int x = 0;
        int y = 0;
        int pressed = 0;
        while (ts_read(&x, &y, &pressed) > 0) {
            found = true;
            if (pressed && y < kTopBandH) {
                running = false;
                break;
            }
            if (!swipes)
                continue;
            int dx = 0;
            if (pressed)
                stroke.press(x, y);
            else if (stroke.release(x, y, dx))
                album_step(dx < 0 ? KEY_LT : KEY_RT);  // a swipe to the left shows the next one
        }

        // One more key before the next pass, taken without a pause.
        if (ir_poll(&key)) {
            if (key == KEY_UP)
                break;
            album_step(key);
        } else if (!found && running) {
            ir_idle();
        }
    }
    back_to_desktop();
}

// The external game owns the screen until it ends, whatever its status.
void run_game()
{
    // The game starts with SIGPIPE as touchdesk found it at start; we ignore
    // it only for our own log lines.
    device_sigpipe(true);
    fb_lend();
    [[maybe_unused]] const int status = system("./corridor3d");
    device_sigpipe(false);
    fb_reset();
    back_to_desktop();
}

void run_ir()
{
    ir_app_run();
    back_to_desktop();
}

}  // namespace

void desktop_run()
{
    draw_desktop();
    printf("Desktop: touch Photo(left) or IR(right) icon\n");
    Stroke stroke;
    for (;;) {
        int x = 0;
        int y = 0;
        int pressed = 0;
        bool found = false;
        while (ts_read(&x, &y, &pressed) > 0) {
            found = true;
            if (!pressed) {
                int dx = 0;
                if (stroke.release(x, y, dx))
                    printf("Desktop swipe: %s\n", dx > 0 ? "RIGHT" : "LEFT");
                continue;
            }
            stroke.press(x, y);
            for (int i = 0; i < static_cast<int>(kIcons.size()); ++i) {
                if (button_hit(kIcons[i].btn, x, y)) {
                    open_by_touch(i);
                    stroke = Stroke{};  // back from the entry: no touch in progress
                    break;
                }
            }
        }
        int key = 0;
        while (ir_poll(&key)) {
            found = true;
            if (handle_key(key))
                stroke = Stroke{};
        }
        if (!found)
            ir_idle();
    }
}
