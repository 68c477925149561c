// A stand-in program that makes one call of each kind the interposer can
// trace, then says "done" on standard error, after every line they told:
// a board path opened, a framebuffer request, an LED write and a sleep, and
// a read of the touch queue by a reader named as the product's is.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>

// Named as the product's reader, so a batch held for ts_read is handed to it.
__attribute__((noinline)) int ts_read(int fd)
{
    char records[256];
    return static_cast<int>(read(fd, records, sizeof records));
}

int main()
{
    const int fb = open("/dev/fb0", O_RDWR);
    fb_var_screeninfo v{};
    if (fb < 0 || ioctl(fb, FBIOGET_VSCREENINFO, &v) != 0)
        std::perror("/dev/fb0");
    const int led = open("/sys/class/leds/led2/brightness", O_WRONLY);
    if (led < 0 || write(led, "1", 1) != 1)
        std::perror("led2");
    usleep(1000);
    const int ts = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    if (ts < 0 || ts_read(ts) <= 0)
        std::perror("/dev/input/event0");
    std::fputs("done\n", stderr);
    return 0;
}
