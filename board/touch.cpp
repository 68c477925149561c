// Touch panel: reads the input events of /dev/input/event0 without blocking
// and turns them into touch samples (ts_read) or finished swipes (get_touch_dir).
// The two readers share the device handle and the last raw position; each
// keeps its own touch state.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "device.h"
#include "device_open.h"

int ts_fd = -1;

namespace {

constexpr const char *ts_path = "/dev/input/event0";

// The panel's raw range that maps onto the 800x480 screen.
constexpr int64_t kScreenW = 800;
constexpr int64_t kScreenH = 480;
constexpr int64_t kRawW = 1024;
constexpr int64_t kRawY0 = 95;
constexpr int64_t kRawH = 505;
constexpr int kSwipeMin = 30;

// Raw to screen, before clamping; 64-bit products, so raw values from a
// misbehaving driver cannot overflow.
int64_t calibrate_x(int64_t raw)
{
    return raw * kScreenW / kRawW;
}

int64_t calibrate_y(int64_t raw)
{
    return (raw - kRawY0) * kScreenH / kRawH;
}

// The kernel hands out whole records of its own layout and refuses shorter
// reads, so a record of another size would leave the panel silently dead.
// Kernel headers older than the time64 layout make it 24 bytes on armhf.
#if defined(__arm__)
static_assert(sizeof(input_event) == 16, "the board's input records are 16 bytes: kernel headers too old for time64?");
#elif defined(__LP64__)
static_assert(sizeof(input_event) == 24, "input records on a 64-bit host are 24 bytes");
#endif

// The panel's last raw position, whichever reader took the event. The input
// core sends a coordinate only when it changes, so a reader that kept its own
// would miss those the other reader took (a tap in the column of the last
// swipe carries no ABS_X at all).
int g_raw_x = 0;
int g_raw_y = 0;

// ts_read's touch state.
int down = 0;

// get_touch_dir's touch state.
int start_x = -1;
int start_y = -1;

// Takes one whole event record; false when none is pending (or no device).
bool next_event(input_event &ev)
{
    return read(ts_fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

bool is_touch(const input_event &ev)
{
    return ev.type == EV_KEY && ev.code == BTN_TOUCH;
}

// Stores ABS_X / ABS_Y into the last raw position; true when it was one.
bool track_position(const input_event &ev)
{
    if (ev.type != EV_ABS)
        return false;
    if (ev.code == ABS_X)
        g_raw_x = ev.value;
    else if (ev.code == ABS_Y)
        g_raw_y = ev.value;
    return true;
}

// An axis suits the calibration when its range reaches within a sixteenth of
// the screen of both edges (no part of the screen is out of reach) and passes
// neither edge by more than the screen's own size (a controller of another
// resolution, whose touches would land mostly on the edge).
bool suits_calibration(const input_absinfo &axis, int64_t (*calibrate)(int64_t), int64_t screen)
{
    const int64_t lo = calibrate(axis.minimum);
    const int64_t hi = calibrate(axis.maximum);
    const int64_t slack = screen / 16;
    return lo <= slack && hi >= screen - 1 - slack && lo >= -screen && hi <= 2 * screen - 1;
}

bool has_bit(const unsigned long *bits, int n)
{
    constexpr int per_word = CHAR_BIT * sizeof(unsigned long);
    return ((bits[n / per_word] >> (n % per_word)) & 1UL) != 0;
}

// Asks the device on fd its name and which absolute axes it has; x and y are
// its answers for the two ranges, null where it gave none. Returns whether
// it is the panel the calibration maps: another device at the panel's path,
// or a panel of another range, makes touches land nowhere near the finger.
bool ask_device(int fd, const input_absinfo *x, const input_absinfo *y, TsReport &r)
{
    r = {};
    if (ioctl(fd, EVIOCGNAME(sizeof r.name - 1), r.name) < 0)
        r.name[0] = '\0';
    unsigned long bits[(ABS_MAX + CHAR_BIT * sizeof(unsigned long)) / (CHAR_BIT * sizeof(unsigned long))] = {};
    const bool has_abs = ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits), bits) >= 0;
    r.has_x = has_abs && has_bit(bits, ABS_X) && x != nullptr;
    r.has_y = has_abs && has_bit(bits, ABS_Y) && y != nullptr;
    if (r.has_x) {
        r.x_min = x->minimum;
        r.x_max = x->maximum;
    }
    if (r.has_y) {
        r.y_min = y->minimum;
        r.y_max = y->maximum;
    }
    return r.has_x && r.has_y && suits_calibration(*x, calibrate_x, kScreenW) &&
           suits_calibration(*y, calibrate_y, kScreenH);
}

// The axis' range and current value; false when the device has no such axis.
bool ask_axis(int fd, int code, input_absinfo &axis)
{
    return ioctl(fd, EVIOCGABS(code), &axis) == 0;
}

// Says in one line when the device is not the panel the calibration maps.
void report_odd_device(const input_absinfo *x, const input_absinfo *y)
{
    TsReport r;
    if (ask_device(ts_fd, x, y, r))
        return;
    if (!r.has_x || !r.has_y) {
        const char *missing = !r.has_x && !r.has_y ? "X/Y axes" : !r.has_x ? "X axis" : "Y axis";
        std::printf("ts_open: %s is \"%s\" with no %s: not a touch panel?\n", ts_path, r.name, missing);
        return;
    }
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    ts_calibrated_range(&x0, &x1, &y0, &y1);
    std::printf("ts_open: %s is \"%s\" with X %d to %d, Y %d to %d: touches are calibrated for X %d to %d, "
                "Y %d to %d\n",
                ts_path, r.name, r.x_min, r.x_max, r.y_min, r.y_max, x0, x1, y0, y1);
}

SwipeDir classify(int dx, int dy)
{
    const int ax = std::abs(dx);
    const int ay = std::abs(dy);
    if (ax < kSwipeMin && ay < kSwipeMin)
        return SWIPE_NONE;
    if (ax > 2 * ay)
        return dx <= 0 ? SWIPE_LEFT : SWIPE_RIGHT;
    if (ay > 2 * ax)
        return dy <= 0 ? SWIPE_UP : SWIPE_DOWN;
    return SWIPE_NONE;
}

}  // namespace

int ts_open()
{
    ts_fd = device_open(ts_path, O_RDONLY | O_NONBLOCK, "open /dev/input/event0");
    if (ts_fd == -1)
        return -1;
    // Another program may have moved the finger before this one opened the
    // panel, and the input core will not send a coordinate again until it
    // changes: start from the device's current position, where it has one.
    input_absinfo x{}, y{};
    const bool x_known = ask_axis(ts_fd, ABS_X, x);
    const bool y_known = ask_axis(ts_fd, ABS_Y, y);
    if (x_known)
        g_raw_x = x.value;
    if (y_known)
        g_raw_y = y.value;
    report_odd_device(x_known ? &x : nullptr, y_known ? &y : nullptr);
    return 0;
}

int ts_describe(TsReport *report)
{
    const int fd = open(ts_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    input_absinfo x{}, y{};
    const bool x_known = ask_axis(fd, ABS_X, x);
    const bool y_known = ask_axis(fd, ABS_Y, y);
    const bool panel = ask_device(fd, x_known ? &x : nullptr, y_known ? &y : nullptr, *report);
    close(fd);
    return panel ? 0 : 1;
}

void ts_calibrated_range(int *x_min, int *x_max, int *y_min, int *y_max)
{
    *x_min = 0;
    *x_max = static_cast<int>(kRawW);
    *y_min = static_cast<int>(kRawY0);
    *y_max = static_cast<int>(kRawY0 + kRawH);
}

int ts_close()
{
    if (ts_fd == -1)
        return ts_fd;
    const int result = close(ts_fd);
    ts_fd = -1;
    return result;
}

void ts_raw_to_screen(int raw_x, int raw_y, int *x, int *y)
{
    *x = static_cast<int>(std::clamp<int64_t>(calibrate_x(raw_x), 0, kScreenW - 1));
    *y = static_cast<int>(std::clamp<int64_t>(calibrate_y(raw_y), 0, kScreenH - 1));
}

int ts_read(int *x, int *y, int *pressed)
{
    input_event ev{};
    while (next_event(ev)) {
        if (track_position(ev))
            continue;
        if (is_touch(ev)) {
            down = ev.value;
            ts_raw_to_screen(g_raw_x, g_raw_y, x, y);
            *pressed = ev.value != 0 ? 1 : 0;
            return 1;
        }
        if (ev.type == EV_SYN && ev.code == SYN_REPORT && down != 0) {
            ts_raw_to_screen(g_raw_x, g_raw_y, x, y);
            *pressed = 1;
            return 1;
        }
    }
    return 0;
}

SwipeDir get_touch_dir()
{
    if (ts_fd == -1)
        return SWIPE_NONE;
    input_event ev{};
    while (next_event(ev)) {
        if (track_position(ev) || !is_touch(ev))
            continue;
        if (ev.value == 1) {
            ts_raw_to_screen(g_raw_x, g_raw_y, &start_x, &start_y);
            continue;
        }
        int end_x = 0;
        int end_y = 0;
        ts_raw_to_screen(g_raw_x, g_raw_y, &end_x, &end_y);
        const bool started = start_x != -1;
        const int from_x = start_x;
        start_x = -1;
        if (!started)
            return SWIPE_NONE;
        return classify(end_x - from_x, end_y - start_y);
    }
    return SWIPE_NONE;
}
