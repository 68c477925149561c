// Two readers of the one touch queue, called in turn like the swipe test
// programs do: each drains whatever it finds and prints "NAME TYPE CODE VALUE"
// per record. ts_read calls read itself; get_touch_dir goes through a helper.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdio>

namespace {
int g_fd = -1;
// Not a constant, so that a fortified build really goes through __read_chk.
volatile size_t g_record = sizeof(input_event);

__attribute__((noinline)) bool read_record(input_event *ev)
{
    return read(g_fd, ev, sizeof *ev) == static_cast<ssize_t>(sizeof *ev);
}
}  // namespace

__attribute__((noinline)) int ts_read(int *x, int *y, int *pressed)
{
    input_event ev{};
    int got = 0;
    while (read(g_fd, &ev, g_record) == static_cast<ssize_t>(sizeof ev)) {
        std::printf("ts_read %d %d %d\n", ev.type, ev.code, ev.value);
        got = 1;
    }
    *x = *y = *pressed = 0;
    return got;
}

__attribute__((noinline)) int get_touch_dir()
{
    input_event ev{};
    int got = 0;
    while (read_record(&ev)) {
        std::printf("get_touch_dir %d %d %d\n", ev.type, ev.code, ev.value);
        got = 1;
    }
    return got;
}

int main()
{
    setvbuf(stdout, nullptr, _IOLBF, 0);
    g_fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    if (g_fd < 0) {
        perror("open /dev/input/event0");
        return 1;
    }
    std::printf("ready\n");
    for (int x, y, p;;) {
        ts_read(&x, &y, &p);
        get_touch_dir();
        usleep(200);
    }
}
