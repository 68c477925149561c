// The infrared application's start-up, its run through the menu and pages,
// and the step that lets a learned handheld remote drive touchdesk: the
// link, the code store and the screens come together here, so none of them
// calls into another's start-up.
#include "ir_app.h"

#include <unistd.h>

#include <cstdio>

#include "device.h"
#include "ir_link.h"
#include "ir_screens.h"
#include "ir_store.h"

void ir_app_init()
{
    if (ir_link_open() != 0)
        perror("ttySAC1");

    ir_store_init();
    ir_screens_init();
    printf("IR app init OK\n");
}

void ir_app_run()
{
    // Learn mode: 0 the send table, 1 the receive table. Kept across runs so
    // the Learn page reopens in the mode it was left in.
    static int is_recv = 0;
    IrTouch t;

    // The tap that opened us may still be on the panel (or, after a remote's
    // OK, the next tap may be starting): wait for a lift first.
    t.pressed = 1;
    for (;;) {
        while (t.read()) { }
        if (!t.pressed)
            break;
        usleep(20 * 1000);
    }
    usleep(50 * 1000);
    while (t.read()) { }
    show_menu();

    for (;;) {
        if (!t.read()) {
            board_idle();
            continue;
        }
        if (!t.pressed)
            continue;
        printf("  touch at (%d,%d)\n", t.x, t.y);
        switch (ir_menu_hit(t.x, t.y)) {
        case MENU_SEND:
            ir_send_page(t);
            break;
        case MENU_RECV:
            ir_recv_page(t);
            break;
        case MENU_LEARN:
            ir_learn_page(t, is_recv);
            break;
        case MENU_BACK:
            printf("IR exit\n");
            return;
        case MENU_NONE:
            continue;
        }
        show_menu();
    }
}

int ir_poll(int *key)
{
    IrCode code{};
    if (!ir_poll_3bytes(&code))
        return 0;
    const int k = ir_recv_match(code);
    if (k < 0)
        return 0;
    if (key)
        *key = k;
    printf("IR remote: btn[%d] %02X%02X%02X\n", k, code.bytes[0], code.bytes[1], code.bytes[2]);
    return 1;
}
