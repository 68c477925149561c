// Bring-up and tear-down of all board devices. The framebuffer and the touch
// panel are required; without either the program cannot run and exits.
#include <fcntl.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "device.h"

namespace {

// The console this program switched to graphics mode, or -1; the signal
// handler reads it, hence the type.
volatile std::sig_atomic_t g_console_fd = -1;

// A virtual console answers KDGETMODE; a pseudo-terminal, a serial line or a
// missing node does not. Returns its descriptor and mode, or -1.
int open_console(const char *path, int *mode)
{
    const int fd = open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (ioctl(fd, KDGETMODE, mode) == 0)
        return fd;
    close(fd);
    return -1;
}

void restore_text_at_exit()
{
    console_text();
}

}  // namespace

void console_graphics()
{
    if (g_console_fd != -1) {
        // Ours already: only put it back if someone else (the game) did not.
        ioctl(g_console_fd, KDSETMODE, KD_GRAPHICS);
        return;
    }
    int mode = KD_TEXT;
    int fd = open_console("/dev/tty", &mode);
    if (fd < 0)
        fd = open_console("/dev/tty0", &mode);
    if (fd < 0)
        return;
    if (mode != KD_TEXT || ioctl(fd, KDSETMODE, KD_GRAPHICS) != 0) {
        close(fd);
        return;
    }
    g_console_fd = fd;
    static const bool registered = std::atexit(restore_text_at_exit) == 0;
    (void)registered;
}

void console_text_from_signal()
{
    // ioctl is a bare system call on Linux, as safe here as write.
    const int fd = g_console_fd;
    if (fd != -1)
        ioctl(fd, KDSETMODE, KD_TEXT);
}

void console_text()
{
    const int fd = g_console_fd;
    if (fd == -1)
        return;
    g_console_fd = -1;
    ioctl(fd, KDSETMODE, KD_TEXT);
    close(fd);
}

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
    console_graphics();
    return led_open();
}
void device_deinit()
{
    console_text();
    led_close();
    beep_close();
    ts_close();
    fb_close();
}
