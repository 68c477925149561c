// Buzzer and LEDs: sysfs attributes written at offset 0, the buzzer with a
// 4-byte integer, each LED with one character. Both are optional devices.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>

#include "device.h"
#include "device_open.h"

int beep_fd = -1;
std::array<int, 5> led_fds = {-1, -1, -1, -1, -1};

namespace {

constexpr int kLedCount = 5;
constexpr useconds_t kNoteGapUs = 20000;

// The buzzer handle as the signal handler may read it: a plain int written by
// the main flow is not guaranteed to be seen by a handler that interrupts it.
volatile std::sig_atomic_t g_signal_beep_fd = -1;

// The attributes take a fresh value at offset 0; failures are not acted on.
void write_at_start(int fd, const void *data, size_t len)
{
    lseek(fd, 0, SEEK_SET);
    if (write(fd, data, len) < 0) {
        // nothing to do: a device that stops answering just stays as it is
    }
}

void beep_write(int value)
{
    if (beep_fd != -1)
        write_at_start(beep_fd, &value, sizeof value);
}

void led_write(int n, char value)
{
    if (n >= 1 && n <= kLedCount) {
        if (led_fds[n - 1] != -1)
            write_at_start(led_fds[n - 1], &value, 1);
        return;
    }
    for (int i = 1; i <= kLedCount; ++i)
        led_write(i, value);
}

// Opens an output attribute for writing without waiting for a reader: a
// FIFO in its place would hold the open for good, where the programs are
// meant to run without the device. The writes then block as before.
int output_open(const char *path, const char *label)
{
    const int fd = device_open(path, O_WRONLY | O_NONBLOCK, label);
    if (fd != -1)
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

int beep_open()
{
    beep_fd = output_open("/sys/kernel/tarn_ctrl/beep", "open /sys/kernel/tarn_ctrl/beep");
    g_signal_beep_fd = beep_fd;
    return beep_fd == -1 ? -1 : 0;
}

void beep_on()
{
    beep_write(1);
}

void beep_off()
{
    beep_write(0);
}

void beep_close()
{
    if (beep_fd == -1)
        return;
    beep_off();
    g_signal_beep_fd = -1;
    close(beep_fd);
    beep_fd = -1;
}

void beep_freq(int)
{
    // The attribute only knows on and off.
    beep_on();
}

void beep_note(int, int ms)
{
    beep_on();
    usleep(static_cast<useconds_t>(std::max(ms, 0)) * 1000u);
    beep_off();
    usleep(kNoteGapUs);
}

void beep_off_from_signal()
{
    // lseek and write are async-signal-safe.
    const int fd = g_signal_beep_fd;
    if (fd == -1)
        return;
    const int off = 0;
    lseek(fd, 0, SEEK_SET);
    if (write(fd, &off, sizeof off) < 0) {
        // nothing more may be done here
    }
}

int led_open()
{
    for (int n = 1; n <= kLedCount; ++n) {
        char path[64];
        std::snprintf(path, sizeof path, "/sys/class/leds/led%d/brightness", n);
        led_fds[n - 1] = output_open(path, path);
    }
    return led_fds[0] != -1 ? 0 : -1;
}

void led_close()
{
    for (int &fd : led_fds) {
        if (fd != -1) {
            close(fd);
            fd = -1;
        }
    }
}

void led_on(int n)
{
    led_write(n, '1');
}

void led_off(int n)
{
    led_write(n, '0');
}
