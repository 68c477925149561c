// Bring-up and tear-down of all board devices. The framebuffer and the touch
// panel are required; without either the program cannot run and exits.
#include <cstdlib>

#include "device.h"

int device_init()
{
    if (fb_open() != 0)
        exit(1);
    // The framebuffer stays open: the exit releases it and the screen stays black.
    if (ts_open() != 0)
        exit(1);
    beep_open();
    return led_open();
}

void device_deinit()
{
    led_close();
    beep_close();
    ts_close();
    fb_close();
}
