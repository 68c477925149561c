// Touch panel: reads the input events of /dev/input/event0 without blocking
// and turns them into touch samples (ts_read) or finished swipes (get_touch_dir).
// The panel is one record: its device, its calibration, the last raw position
// both readers share, and one small record of its own for each reader.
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

namespace {

constexpr const char *kTsPath = "/dev/input/event0";

// The screen the calibration maps onto.
constexpr int64_t kScreenW = 800;
constexpr int64_t kScreenH = 480;
// A swipe here is a move of at least 30 screen pixels on one axis (>= 30),
// while the desktop's swipes need more than 30 (> 30). The difference is on
// purpose: the trial programs built on this function have always counted a
// move of exactly 30 as a swipe and the desktop never has, so making the two
// agree would change what the same touch does in one of them.
constexpr int kSwipeMin = 30;

// The panel's raw range that maps onto the screen, raw to screen before
// clamping; 64-bit products, so raw values from a misbehaving driver cannot
// overflow.
struct Calibration {
    int64_t raw_x0 = 0, raw_w = 1024;
    int64_t raw_y0 = 95, raw_h = 505;

    int64_t x(int64_t raw) const { return (raw - raw_x0) * kScreenW / raw_w; }
    int64_t y(int64_t raw) const { return (raw - raw_y0) * kScreenH / raw_h; }
    void to_screen(int raw_x, int raw_y, int *sx, int *sy) const
    {
        *sx = static_cast<int>(std::clamp<int64_t>(x(raw_x), 0, kScreenW - 1));
        *sy = static_cast<int>(std::clamp<int64_t>(y(raw_y), 0, kScreenH - 1));
    }
};

// The kernel hands out whole records of its own layout and refuses shorter
// reads, so a record of another size would leave the panel silently dead.
// Kernel headers older than the time64 layout make it 24 bytes on armhf.
#if defined(__arm__)
static_assert(sizeof(input_event) == 16, "the board's input records are 16 bytes: kernel headers too old for time64?");
#elif defined(__LP64__)
static_assert(sizeof(input_event) == 24, "input records on a 64-bit host are 24 bytes");
#endif

// ts_read's state: the last BTN_TOUCH value it read.
struct SampleReader {
    int down = 0;
};

// get_touch_dir's state: where the current touch began, calibrated;
// start_x -1 while no start is recorded.
struct SwipeReader {
    int start_x = -1;
    int start_y = -1;
};

// One touch panel: its device, the calibration its raw range maps through,
// what its two readers share and what each keeps for itself. Both readers
// take events from the one queue, and an event read by one is never seen by
// the other.
struct TouchPanel {
    // Device
    int fd = -1;
    // Config
    Calibration calibration;
    // State
    // The last raw position, whichever reader took the event. The input core
    // sends a coordinate only when it changes, so a reader that kept its own
    // would miss those the other reader took (a tap in the column of the last
    // swipe carries no ABS_X at all).
    int raw_x = 0;
    int raw_y = 0;
    SampleReader samples;
    SwipeReader swipes;
};

// The board's one panel; ts_fd is the interface's name for its handle.
TouchPanel g_panel;
int &ts_fd = g_panel.fd;

// Takes one whole event record; false when none is pending (or no device).
bool next_event(const TouchPanel &panel, input_event &ev)
{
    return read(panel.fd, &ev, sizeof ev) == static_cast<ssize_t>(sizeof ev);
}

bool is_touch(const input_event &ev)
{
    return ev.type == EV_KEY && ev.code == BTN_TOUCH;
}

// Stores ABS_X / ABS_Y into the last raw position; true when it was one.
bool track_position(TouchPanel &panel, const input_event &ev)
{
    if (ev.type != EV_ABS)
        return false;
    if (ev.code == ABS_X)
        panel.raw_x = ev.value;
    else if (ev.code == ABS_Y)
        panel.raw_y = ev.value;
    return true;
}

// The last raw position, calibrated.
void position(const TouchPanel &panel, int *x, int *y)
{
    panel.calibration.to_screen(panel.raw_x, panel.raw_y, x, y);
}

// An axis suits the calibration when its range reaches within a sixteenth of
// the screen of both edges (no part of the screen is out of reach) and passes
// neither edge by more than the screen's own size (a controller of another
// resolution, whose touches would land mostly on the edge).
bool suits_calibration(const input_absinfo &axis, const Calibration &cal,
                       int64_t (Calibration::*to_screen)(int64_t) const, int64_t screen)
{
    const int64_t lo = (cal.*to_screen)(axis.minimum);
    const int64_t hi = (cal.*to_screen)(axis.maximum);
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
bool ask_device(int fd, const Calibration &cal, const input_absinfo *x, const input_absinfo *y, TsReport &r)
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
    return r.has_x && r.has_y && suits_calibration(*x, cal, &Calibration::x, kScreenW) &&
           suits_calibration(*y, cal, &Calibration::y, kScreenH);
}

// The axis' range and current value; false when the device has no such axis.
bool ask_axis(int fd, int code, input_absinfo &axis)
{
    return ioctl(fd, EVIOCGABS(code), &axis) == 0;
}

// Says in one line when the device is not the panel the calibration maps.
void report_odd_device(const TouchPanel &panel, const input_absinfo *x, const input_absinfo *y)
{
    TsReport r;
    if (ask_device(panel.fd, panel.calibration, x, y, r))
        return;
    if (!r.has_x || !r.has_y) {
        const char *missing = !r.has_x && !r.has_y ? "X/Y axes" : !r.has_x ? "X axis" : "Y axis";
        std::printf("ts_open: %s is \"%s\" with no %s: not a touch panel?\n", kTsPath, r.name, missing);
        return;
    }
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    ts_calibrated_range(&x0, &x1, &y0, &y1);
    std::printf("ts_open: %s is \"%s\" with X %d to %d, Y %d to %d: touches are calibrated for X %d to %d, "
                "Y %d to %d\n",
                kTsPath, r.name, r.x_min, r.x_max, r.y_min, r.y_max, x0, x1, y0, y1);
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
    ts_fd = device_open(kTsPath, O_RDONLY | O_NONBLOCK, "open /dev/input/event0");
    if (ts_fd == -1)
        return -1;
    // Another program may have moved the finger before this one opened the
    // panel, and the input core will not send a coordinate again until it
    // changes: start from the device's current position, where it has one.
    input_absinfo x{}, y{};
    const bool x_known = ask_axis(ts_fd, ABS_X, x);
    const bool y_known = ask_axis(ts_fd, ABS_Y, y);
    if (x_known)
        g_panel.raw_x = x.value;
    if (y_known)
        g_panel.raw_y = y.value;
    report_odd_device(g_panel, x_known ? &x : nullptr, y_known ? &y : nullptr);
    return 0;
}

int ts_describe(TsReport *report)
{
    const int fd = open(kTsPath, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    input_absinfo x{}, y{};
    const bool x_known = ask_axis(fd, ABS_X, x);
    const bool y_known = ask_axis(fd, ABS_Y, y);
    const bool panel = ask_device(fd, Calibration{}, x_known ? &x : nullptr, y_known ? &y : nullptr, *report);
    close(fd);
    return panel ? 0 : 1;
}

void ts_calibrated_range(int *x_min, int *x_max, int *y_min, int *y_max)
{
    const Calibration &cal = g_panel.calibration;
    *x_min = static_cast<int>(cal.raw_x0);
    *x_max = static_cast<int>(cal.raw_x0 + cal.raw_w);
    *y_min = static_cast<int>(cal.raw_y0);
    *y_max = static_cast<int>(cal.raw_y0 + cal.raw_h);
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
    g_panel.calibration.to_screen(raw_x, raw_y, x, y);
}

int ts_read(int *x, int *y, int *pressed)
{
    TouchPanel &panel = g_panel;
    SampleReader &reader = panel.samples;
    input_event ev{};
    while (next_event(panel, ev)) {
        if (track_position(panel, ev))
            continue;
        if (is_touch(ev)) {
            reader.down = ev.value;
            position(panel, x, y);
            *pressed = ev.value != 0 ? 1 : 0;
            return 1;
        }
        if (ev.type == EV_SYN && ev.code == SYN_REPORT && reader.down != 0) {
            position(panel, x, y);
            *pressed = 1;
            return 1;
        }
    }
    return 0;
}

SwipeDir get_touch_dir()
{
    TouchPanel &panel = g_panel;
    SwipeReader &reader = panel.swipes;
    if (panel.fd == -1)
        return SWIPE_NONE;
    input_event ev{};
    while (next_event(panel, ev)) {
        if (track_position(panel, ev) || !is_touch(ev))
            continue;
        if (ev.value == 1) {
            position(panel, &reader.start_x, &reader.start_y);
            continue;
        }
        int end_x = 0;
        int end_y = 0;
        position(panel, &end_x, &end_y);
        const bool started = reader.start_x != -1;
        const int from_x = reader.start_x;
        reader.start_x = -1;
        if (!started)
            return SWIPE_NONE;
        return classify(end_x - from_x, end_y - reader.start_y);
    }
    return SWIPE_NONE;
}
