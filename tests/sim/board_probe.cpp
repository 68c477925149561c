// A stand-in program for the simulator's tests: it opens the board's devices
// the way the product does and reports what reaches it, one line each.
//   touch:   "ev TYPE CODE VALUE" per record; a press paints its point green
//   serial:  "ir XX YY ZZ" per code, answered with the transmit frame; the
//            code 01 02 03 sounds a 50 ms tone, 01 02 04 two 30 ms tones
//            with nothing between them, 01 02 05 a 50 ms tone whose sleep a
//            signal cuts short after 2 ms, and 0A 0B 0C switches LED 2 on
//   a press in the top-left 10x10 corner ends the program with status 3.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>

namespace {

int calibrated_x(int raw)
{
    return std::clamp(raw * 800 / 1024, 0, 799);
}
int calibrated_y(int raw)
{
    return std::clamp((raw - 95) * 480 / 505, 0, 479);
}

void beep_for(int fd, useconds_t us)
{
    const int on = 1, off = 0;
    if (pwrite(fd, &on, sizeof on, 0) == sizeof on)
        usleep(us);
    if (pwrite(fd, &off, sizeof off, 0) != sizeof off)
        std::printf("beep off failed\n");
}

// A sleep that returns early: asked for, but not slept in full.
void beep_cut_short(int fd)
{
    struct sigaction sa { };
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: usleep ends with EINTR
    // Every 2 ms, so a first one that comes before the sleep (a slow
    // machine) is followed by another within it.
    itimerval every_2ms{};
    every_2ms.it_value.tv_usec = every_2ms.it_interval.tv_usec = 2000;
    setitimer(ITIMER_REAL, &every_2ms, nullptr);
    beep_for(fd, 50000);
    const itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
}

}  // namespace

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int fb = open("/dev/fb0", O_RDWR);
    if (fb < 0) {
        perror("open /dev/fb0");
        return 1;
    }
    fb_var_screeninfo v{};
    fb_fix_screeninfo f{};
    ioctl(fb, FBIOGET_VSCREENINFO, &v);
    ioctl(fb, FBIOGET_FSCREENINFO, &f);
    auto *mem = static_cast<uint8_t *>(mmap(nullptr, f.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb, 0));
    if (mem == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    int ts = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    if (ts < 0) {
        perror("open /dev/input/event0");
        return 1;
    }
    int beep = open("/sys/kernel/tarn_ctrl/beep", O_WRONLY);
    int led2 = open("/sys/class/leds/led2/brightness", O_WRONLY);
    int ir = open("/dev/ttySAC1", O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (ir < 0)
        perror("ttySAC1");
    termios tio{};
    if (ir >= 0 && tcgetattr(ir, &tio) == 0) {
        cfmakeraw(&tio);
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 0;
        tcsetattr(ir, TCSANOW, &tio);
    }
    std::printf("ready %ux%u\n", v.xres, v.yres);

    int raw_x = 0, raw_y = 0, ir_len = 0;
    uint8_t code[3];
    for (;;) {
        input_event ev{};
        while (read(ts, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev)) {
            std::printf("ev %d %d %d\n", ev.type, ev.code, ev.value);
            if (ev.type == EV_ABS && ev.code == ABS_X)
                raw_x = ev.value;
            if (ev.type == EV_ABS && ev.code == ABS_Y)
                raw_y = ev.value;
            if (ev.type == EV_KEY && ev.code == BTN_TOUCH && ev.value == 1) {
                const int x = calibrated_x(raw_x), y = calibrated_y(raw_y);
                if (x < 10 && y < 10)
                    return 3;
                const uint32_t green = 0x00FF00;
                std::copy_n(reinterpret_cast<const uint8_t *>(&green), 4, mem + y * f.line_length + x * 4);
                std::printf("touch %d %d\n", x, y);
            }
        }
        ssize_t n = ir >= 0 ? read(ir, code + ir_len, static_cast<size_t>(3 - ir_len)) : 0;
        if (n > 0 && (ir_len += static_cast<int>(n)) == 3) {
            ir_len = 0;
            std::printf("ir %02X %02X %02X\n", code[0], code[1], code[2]);
            const uint8_t frame[5] = {0xA1, 0xF1, code[0], code[1], code[2]};
            if (write(ir, frame, sizeof frame) != sizeof frame)
                std::printf("ir write failed\n");
            if (code[0] == 1 && code[1] == 2 && code[2] == 3 && beep >= 0)
                beep_for(beep, 50000);
            if (code[0] == 1 && code[1] == 2 && code[2] == 4 && beep >= 0) {
                beep_for(beep, 30000);
                beep_for(beep, 30000);
            }
            if (code[0] == 1 && code[1] == 2 && code[2] == 5 && beep >= 0)
                beep_cut_short(beep);
            if (code[0] == 0x0A && code[1] == 0x0B && code[2] == 0x0C && led2 >= 0 && pwrite(led2, "1", 1, 0) != 1)
                std::printf("led write failed\n");
        }
        usleep(1000);
    }
}
