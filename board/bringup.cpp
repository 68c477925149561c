// Bring-up and tear-down of all board devices. The framebuffer and the touch
// panel are required; without either the program cannot run and exits.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "device.h"

void device_std_fds()
{
    // open returns the lowest free descriptor: each missing one of 0, 1 and 2
    // is filled in turn, and the first descriptor above them is given back.
    // No close-on-exec: the game started through the shell inherits them.
    for (;;) {
        const int fd = open("/dev/null", O_RDWR);
        if (fd < 0)
            break;
        if (fd > STDERR_FILENO) {
            close(fd);
            break;
        }
    }
    // Ignored, not handled: a write to a pipe without a reader then fails
    // with EPIPE, and stdio drops the line.
    signal(SIGPIPE, SIG_IGN);
}

int device_init()
{
    if (fb_open() != 0)
        exit(1);
    // The framebuffer stays open: the exit releases it and the screen stays black.
    if (ts_open() != 0)
        exit(1);
    // A program killed mid-tone may have left the buzzer on.
    if (beep_open() == 0)
        beep_off();
    beep_silence_on_signals();
    return led_open();
}
void device_deinit()
{
    led_close();
    beep_close();
    ts_close();
    fb_close();
}
