// The screens of the infrared application: the menu, the Send page that
// transmits learned codes, the Receive page that shows arriving codes, and the
// Learn page that captures a remote's code into a table slot and its file.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>

#include "button.h"
#include "device.h"
#include "ir_app.h"  // ir_flush, the link's drain
#include "ir_link.h"
#include "ir_screens.h"
#include "ir_store.h"
#include "picture.h"

namespace {

// The page background and the top bar.
Picture g_bmp_page_bg;
Picture g_bmp_bar;

Button g_btns[IR_KEY_COUNT];
Button g_menu[4];
Button g_mode_btn;

constexpr uint32_t kLabelColor = 0xFFFFFF;
constexpr uint32_t kPageFallback = 0x1C1C1E;
constexpr uint32_t kSendBar = 0x007AFF;
constexpr uint32_t kRecvBar = 0xFF3B30;
constexpr uint32_t kLearnBar = 0x34C759;
constexpr uint32_t kBoxLearned = 0x34C759;
constexpr uint32_t kBoxUnlearned = 0x38383A;
constexpr uint32_t kBoxLine = 0x2C2C2E;
constexpr uint32_t kBoxFlash = 0x00FF00;
// Touches above this row leave a page, whatever the bar picture's height.
constexpr int kTopBarH = 44;

struct KeyLayout {
    int cx, cy, w, h, radius;
    const char *label;
};
constexpr KeyLayout kKeyLayouts[IR_KEY_COUNT] = {
    {400, 150, 90, 70, 12, "UP"}, {400, 330, 90, 70, 12, "DN"}, {300, 240, 90, 70, 12, "LT"},
    {500, 240, 90, 70, 12, "RT"}, {400, 240, 60, 60, 30, "OK"},
};

struct MenuButtonLayout {
    int cx;
    uint32_t color;
    const char *label;
};
constexpr MenuButtonLayout kMenuLayouts[4] = {
    {160, 0x007AFF, "SEND"}, {320, 0xFF3B30, "RECV"}, {480, 0x34C759, "LEARN"}, {640, 0x8E8E93, "BACK"}};

void tone(int ms)
{
    beep_on();
    usleep(static_cast<useconds_t>(ms) * 1000);
    beep_off();
}

const char *mode_name(int is_recv)
{
    return is_recv ? "RECV" : "SEND";
}
const char *learn_title(int is_recv)
{
    return is_recv ? "Learn · Receive" : "Learn · Send";
}
// The learned flags of one table (the receive table when recv is non-zero).
std::array<int, IR_KEY_COUNT> learned_flags(int recv)
{
    std::array<int, IR_KEY_COUNT> flags{};
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        flags[static_cast<size_t>(k)] = ir_slot_learned(k, recv);
    return flags;
}

void draw_page_bg()
{
    if (const uint32_t *pixels = picture_pixels(g_bmp_page_bg))
        show_bmp(pixels, g_bmp_page_bg.w, g_bmp_page_bg.h, 0, 0);
    else
        fb_fill(0, 0, 800, 480, kPageFallback);
}

void draw_top_bar(const char *title, uint32_t color)
{
    if (const uint32_t *pixels = picture_pixels(g_bmp_bar))
        show_bmp(pixels, g_bmp_bar.w, g_bmp_bar.h, 0, 0);
    else
        fb_fill(0, 0, 800, kTopBarH, color);
    printf("=== %s ===\n", title);
}

void draw_dir_buttons(const int *learned)
{
    for (int k = 0; k < IR_KEY_COUNT; ++k)
        button_set_learned(&g_btns[k], learned[k]);
    for (const Button &b : g_btns)
        button_draw(&b);
}

bool leaves_page(const IrTouch &t)
{
    return t.pressed && t.y < kTopBarH;
}

// A sample on a page with a press latch: the lift clears the latch, the top
// bar leaves even while it is set, and only an unlatched press may act.
enum class Press { ignore, leave, act };
Press latched_press(const IrTouch &t, bool &latch)
{
    if (!t.pressed) {
        latch = false;
        return Press::ignore;
    }
    if (leaves_page(t))
        return Press::leave;
    return latch ? Press::ignore : Press::act;
}

void fill_box(int k, uint32_t color)
{
    fb_fill_rounded(10, 70 + 90 * k, 80, 60, 8, color);
}

// The Learn page's own descriptor on the serial port, open while the page shows.
struct LearnPort {
    int fd = ir_port_open();
    LearnPort() = default;
    LearnPort(const LearnPort &) = delete;
    LearnPort &operator=(const LearnPort &) = delete;
    ~LearnPort()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Stores the completed code for key k in the current mode's file and table,
// then redraws the key with the slot's marker.
void learn_code(int k, const IrCode &code, int is_recv)
{
    const char *error = "";
    if (ir_save_cmd(k, code, is_recv, &error) == 0) {
        printf("  Learned %s btn %d: %02X %02X %02X\n", mode_name(is_recv), k, code.bytes[0], code.bytes[1],
               code.bytes[2]);
    } else {
        char name[32];
        code_file_name(name, k, is_recv);
        printf("  Learn: cannot save %s: %s\n", name, error);
    }
    button_set_learned(&g_btns[k], ir_slot_learned(k, is_recv));
    button_draw(&g_btns[k]);
}

}  // namespace

bool IrTouch::read()
{
    return ts_read(&x, &y, &pressed) == 1;
}

void show_menu()
{
    draw_page_bg();
    draw_top_bar("Infrared", kPageFallback);
    for (const Button &b : g_menu)
        button_draw(&b);
    printf("[Send] [Recv] [Learn] [Back]\n");
}

MenuItem ir_menu_hit(int x, int y)
{
    for (int i = MENU_SEND; i <= MENU_BACK; ++i)
        if (button_hit(&g_menu[i], x, y))
            return static_cast<MenuItem>(i);
    return MENU_NONE;
}

void ir_send_page(IrTouch &t)
{
    draw_page_bg();
    draw_top_bar("Send", kSendBar);
    bool latch = false;
    draw_dir_buttons(learned_flags(0).data());

    for (;;) {
        if (!t.read()) {
            board_idle();
            continue;
        }
        const Press press = latched_press(t, latch);
        if (press == Press::leave)
            return;
        if (press == Press::ignore)
            continue;
        for (int k = 0; k < IR_KEY_COUNT; ++k) {
            if (!button_hit(&g_btns[k], t.x, t.y) || !ir_slot_learned(k, 0))
                continue;
            const IrCode code = ir_slot_code(k, 0);
            latch = true;
            // A failed write (no port) is not reported: the log and tone still follow.
            ir_send_code(code);
            printf("IR TX: %02X %02X %02X\n", code.bytes[0], code.bytes[1], code.bytes[2]);
            tone(50);
            break;
        }
    }
}

void ir_recv_page(IrTouch &t)
{
    draw_page_bg();
    draw_top_bar("Receive", kRecvBar);
    for (int k = 0; k < IR_KEY_COUNT; ++k) {
        const int y = 70 + 90 * k;
        fill_box(k, ir_slot_learned(k, 1) ? kBoxLearned : kBoxUnlearned);
        fb_fill(10, y, 80, 1, kBoxLine);
        fb_fill(10, y + 59, 80, 1, kBoxLine);
    }

    // Codes that arrived before the page opened are stale.
    ir_flush();

    for (;;) {
        // Touch goes first: the port is read only when no sample was waiting.
        if (t.read()) {
            if (leaves_page(t))
                return;
            continue;
        }
        IrCode code{};
        if (!ir_poll_3bytes(&code)) {
            ir_idle();
            continue;
        }
        printf("IR RX: %02X %02X %02X\n", code.bytes[0], code.bytes[1], code.bytes[2]);
        tone(80);
        usleep(40 * 1000);
        tone(80);

        const int k = ir_recv_match(code);
        if (k < 0)
            continue;
        printf("  → matched recv[%d]\n", k);
        fill_box(k, kBoxFlash);
        tone(200);
        fill_box(k, kBoxLearned);
        switch (k) {
        case KEY_UP:
            led_on(1);
            break;
        case KEY_DN:
            led_on(2);
            break;
        case KEY_LT:
            led_on(0);
            break;
        case KEY_RT:
            led_off(0);
            break;
        default:
            break;
        }
    }
}

void ir_learn_page(IrTouch &t, int &is_recv)
{
    draw_page_bg();
    draw_top_bar(learn_title(is_recv), kLearnBar);
    button_draw(&g_mode_btn);
    draw_dir_buttons(learned_flags(is_recv).data());
    ir_framing_reset();
    const LearnPort port;
    // The finger that pressed LEARN on the menu is still down when the page
    // opens: only a new press may pick a key, or the next code (noise too)
    // would replace the code of whatever key lies under it.
    bool latch = true;
    int selected = -1;

    for (;;) {
        if (t.read()) {
            const Press press = latched_press(t, latch);
            if (press == Press::leave)
                return;
            if (press == Press::ignore)
                continue;
            if (button_hit(&g_mode_btn, t.x, t.y)) {
                is_recv = !is_recv;
                g_mode_btn.label = mode_name(is_recv);
                latch = true;
                draw_top_bar(learn_title(is_recv), kLearnBar);
                button_draw(&g_mode_btn);
                draw_dir_buttons(learned_flags(is_recv).data());
                printf("Learn mode: %s\n", mode_name(is_recv));
                continue;
            }
            for (int k = 0; k < IR_KEY_COUNT; ++k) {
                if (!button_hit(&g_btns[k], t.x, t.y))
                    continue;
                // Bytes already waiting count as the start of the code.
                ir_framing_reset();
                selected = k;
                latch = true;
                printf("Learn(%s): waiting IR for btn %d...\n", mode_name(is_recv), k);
                break;
            }
            continue;
        }

        // Read errors on the learn descriptor are silent. Its port is read
        // (and so waited on) only while a key waits for a code.
        IrCode code{};
        if (selected < 0) {
            board_idle();
            continue;
        }
        if (!ir_read_code(port.fd, &code, false)) {
            board_idle({port.fd}, ir_framing_wait_ms());
            continue;
        }
        learn_code(selected, code, is_recv);
        selected = -1;
        tone(100);
        ir_framing_reset();
    }
}

void ir_screens_init()
{
    // Drawn only on the infrared screens: decoded when one is first shown.
    g_bmp_page_bg = picture_load_deferred("icon/bg_page.bmp");
    g_bmp_bar = picture_load_deferred("icon/bar_top.bmp");

    for (int k = 0; k < IR_KEY_COUNT; ++k) {
        const KeyLayout &s = kKeyLayouts[k];
        button_init_rounded(&g_btns[k], s.cx, s.cy, s.w, s.h, 0x2C2C2E, 0x38383A, s.radius);
        g_btns[k].label = s.label;
        g_btns[k].label_color = kLabelColor;
    }
    button_init_rounded(&g_mode_btn, 400, 430, 160, 38, 0x38383A, 0x8E8E93, 19);
    g_mode_btn.label = mode_name(0);  // the Learn mode starts on the send table
    g_mode_btn.label_color = kLabelColor;
    for (int i = 0; i < 4; ++i) {
        const MenuButtonLayout &s = kMenuLayouts[i];
        button_init_rounded(&g_menu[i], s.cx, 260, 130, 90, s.color, s.color, 14);
        g_menu[i].label = s.label;
        g_menu[i].label_color = kLabelColor;
    }
}
