// gesturetrial: tries swipe detection and the button widget. Swipes recolour
// the left button, touching it toggles its learned marker, touching the right
// button quits. Every pass redraws the whole screen.
#include <cstdint>
#include <cstdio>

#include "button.h"
#include "device.h"

namespace {

constexpr int kBtnW = 160;
constexpr int kBtnH = 80;
constexpr int kBtnY = 300;
constexpr uint32_t kWhite = 0xFFFFFF;
constexpr uint32_t kBlack = 0x000000;
constexpr uint32_t kLeftColor = 0xFFC8C8;
constexpr uint32_t kRightColor = 0xC8C8FF;
constexpr uint32_t kLearnedColor = 0xC8FFC8;

// Recolours the button after a finished swipe; a tap or nothing keeps it.
void apply_swipe(Button &b, SwipeDir dir)
{
    switch (dir) {
    case SWIPE_LEFT:
        std::puts("LEFT swipe");
        b.fill_color = kLeftColor;
        break;
    case SWIPE_RIGHT:
        std::puts("RIGHT swipe");
        b.fill_color = kRightColor;
        break;
    case SWIPE_UP:
    case SWIPE_DOWN:
        b.fill_color = kWhite;
        break;
    case SWIPE_NONE:
        break;
    }
}

}  // namespace

int main()
{
    // Before any device is opened: none may become standard output.
    device_std_fds();
    // Keeps each line whole and prompt also when the output is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    device_init();
    fb_clear();

    Button learn_btn;
    Button quit_btn;
    button_init(&learn_btn, 200, kBtnY, kBtnW, kBtnH, kWhite, kBlack);
    button_init(&quit_btn, 600, kBtnY, kBtnW, kBtnH, kWhite, kBlack);

    std::puts("=== Swipe + Button Test ===");
    std::puts("Left button = learn toggle, Right button = quit");
    std::puts("Swipe left/right to change button color.\n");

    bool running = true;
    do {
        fb_clear();
        apply_swipe(learn_btn, get_touch_dir());
        running = true;
        // Every pending sample is read, also those after a quit touch.
        int x = 0, y = 0, pressed = 0;
        while (ts_read(&x, &y, &pressed) != 0) {
            if (!pressed)
                continue;
            if (button_hit(&learn_btn, x, y)) {
                std::puts("BTN1 pressed");
                button_set_learned(&learn_btn, learn_btn.learned ? 0 : 1);
            }
            if (button_hit(&quit_btn, x, y)) {
                std::puts("BTN2 pressed → quit");
                running = false;
            }
        }
        if (learn_btn.learned)
            learn_btn.fill_color = kLearnedColor;
        button_draw(&learn_btn);
        button_draw(&quit_btn);
        // Both readers have read the queue to its end.
        if (running)
            board_idle();
    } while (running);

    device_deinit();
    return 0;
}
