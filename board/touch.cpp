// Touch panel: reads the input events of the panel without blocking and turns
// them into touch samples (ts_read) or finished swipes (get_touch_dir).
// The panel is one record: its device (node, kind, the calibration it maps
// through), the last raw position both readers share, and one small record
// of its own for each reader.
#include <fcntl.h>
#include <linux/input.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "device.h"
#include "device_open.h"
#include "printable.h"
#include "rest.h"
#include "settings.h"
#include "touch_panel.h"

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
};

void clamp_to_screen(int64_t x, int64_t y, int *sx, int *sy)
{
    *sx = static_cast<int>(std::clamp<int64_t>(x, 0, kScreenW - 1));
    *sy = static_cast<int>(std::clamp<int64_t>(y, 0, kScreenH - 1));
}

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

// How raw values become screen positions: the panel's axes as mounted (swapped
// or inverted by the settings), then a pointercal file's seven numbers, or the
// fixed calibration without one.
struct Mapping {
    Calibration fixed;
    bool swap_xy = false;
    bool invert_x = false, invert_y = false;
    // The raw sums an inverted axis is mirrored by (minimum + maximum).
    int64_t mirror_x = 1024, mirror_y = 695;
    bool has_file = false;
    TsPointercal file;
    // TOUCHDESK_ROTATE: the screen is drawn turned on the panel, so a point
    // of the panel is turned back; a pointercal already maps onto the screen
    // as drawn (it was made from targets drawn there).
    int rotation = 0;

    void orient(int64_t &x, int64_t &y) const
    {
        if (swap_xy)
            std::swap(x, y);
        if (invert_x)
            x = mirror_x - x;
        if (invert_y)
            y = mirror_y - y;
    }
    void to_screen(int raw_x, int raw_y, int *sx, int *sy) const
    {
        int64_t x = raw_x, y = raw_y;
        orient(x, y);
        if (has_file) {
            int64_t mx = 0, my = 0;
            file.apply(x, y, &mx, &my);
            clamp_to_screen(mx, my, sx, sy);
            return;
        }
        clamp_to_screen(fixed.x(x), fixed.y(y), sx, sy);
        if (rotation != 0)
            ts_rotate_point(rotation, sx, sy);
    }
};

// One touch panel: its device, the mapping its raw values go through, what
// its two readers share and what each keeps for itself. Both readers take
// events from the one queue, and an event read by one is never seen by the
// other.
struct TouchPanel {
    // Device
    int fd = -1;
    std::string path;  // the node it was opened at
    // An inotify watch on /dev/input while an unplugged panel is away (-1
    // otherwise): the panel is looked for again only when a node appears.
    int watch = -1;
    // The first look after the watch is made searches whatever the watch
    // says: a panel back before the watch was there sent it nothing.
    bool look_now = false;
    TsStream stream;  // how its kind's events become single-touch ones
    // Config
    Mapping mapping;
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

void read_failed(TouchPanel &panel);

// Takes one whole event record, as a single-touch panel would have sent it;
// false when none is pending (or no device). A single-touch panel's records
// are taken as they come, with nothing in between; only a failed read looks
// further (an unplugged panel, or one away).
bool next_event(TouchPanel &panel, input_event &ev)
{
    if (!panel.stream.translating) {
        const ssize_t n = read(panel.fd, &ev, sizeof ev);
        if (n == static_cast<ssize_t>(sizeof ev))
            return true;
        if (n < 0 && errno != EAGAIN)
            read_failed(panel);
        return false;
    }
    if (panel.stream.next(panel.fd, ev))
        return true;
    if (errno != EAGAIN)
        read_failed(panel);
    return false;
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

// The last raw position, calibrated; or, for a calibration, only oriented.
template <bool Raw = false>
void position(const TouchPanel &panel, int *x, int *y)
{
    if constexpr (Raw) {
        int64_t ox = panel.raw_x, oy = panel.raw_y;
        panel.mapping.orient(ox, oy);
        *x = static_cast<int>(ox);
        *y = static_cast<int>(oy);
    } else {
        panel.mapping.to_screen(panel.raw_x, panel.raw_y, x, y);
    }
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

// A driver that sets the axis bits but keeps no range (both 0) says nothing
// about its raw values: the fixed calibration is all there is to go on.
bool no_range(const input_absinfo &axis)
{
    return axis.minimum == 0 && axis.maximum == 0;
}

// Fills the report from what the device on fd says (its kind, name and axis
// ranges). Returns whether it is the panel the calibration maps: another
// device at the panel's path, or a panel of another range, makes touches
// land nowhere near the finger.
bool ask_device(int fd, const Calibration &cal, const TsKind &kind, TsReport &r)
{
    r = {};
    if (ioctl(fd, EVIOCGNAME(sizeof r.name - 1), r.name) < 0)
        r.name[0] = '\0';
    r.kind = kind.name();
    r.has_x = kind.x.has;
    r.has_y = kind.y.has;
    if (r.has_x) {
        r.x_min = kind.x.info.minimum;
        r.x_max = kind.x.info.maximum;
    }
    if (r.has_y) {
        r.y_min = kind.y.info.minimum;
        r.y_max = kind.y.info.maximum;
    }
    if (!r.has_x || !r.has_y)
        return false;
    if (no_range(kind.x.info) && no_range(kind.y.info))
        return true;
    return suits_calibration(kind.x.info, cal, &Calibration::x, kScreenW) &&
           suits_calibration(kind.y.info, cal, &Calibration::y, kScreenH);
}

// Says in one line, on standard error beside the other devices' lines, when
// the device is not the panel the calibration maps. A calibration file or
// oriented axes map another range, so only missing axes are said then.
void report_odd_device(const TouchPanel &panel, const char *path)
{
    TsReport r;
    if (ask_device(panel.fd, panel.mapping.fixed, panel.stream.kind, r))
        return;
    const std::string name = printable(r.name);
    if (!r.has_x || !r.has_y) {
        const char *missing = !r.has_x && !r.has_y ? "X/Y axes" : !r.has_x ? "X axis" : "Y axis";
        std::fprintf(stderr, "ts_open: %s is \"%s\" with no %s: not a touch panel?\n", path, name.c_str(), missing);
        return;
    }
    if (panel.mapping.has_file)
        return;
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    ts_calibrated_range(&x0, &x1, &y0, &y1);
    std::fprintf(stderr,
                 "ts_open: %s is \"%s\" with X %d to %d, Y %d to %d: touches are calibrated for X %d to %d, "
                 "Y %d to %d\n",
                 path, name.c_str(), r.x_min, r.x_max, r.y_min, r.y_max, x0, x1, y0, y1);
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

bool setting_on(const char *name)
{
    return board_setting(name) == "1";
}

// The calibration file in force: TOUCHDESK_CALIBFILE, else tslib's own
// variable, which board owners may have set already; null without either.
std::string calibration_file()
{
    for (const char *name : {"TOUCHDESK_CALIBFILE", "TSLIB_CALIBFILE"})
        if (board_setting_given(name))
            return board_setting(name);
    return {};
}

// The settings' orientation and calibration file, for a panel of this kind.
Mapping mapping_for(const TsKind &kind)
{
    Mapping m;
    m.swap_xy = setting_on("TOUCHDESK_TOUCH_SWAP_XY");
    m.invert_x = setting_on("TOUCHDESK_TOUCH_INVERT_X");
    m.invert_y = setting_on("TOUCHDESK_TOUCH_INVERT_Y");
    m.rotation = board_rotation();
    // An axis is mirrored within the device's own range; one without a range
    // within the calibration's.
    const TsAxis &feeds_x = m.swap_xy ? kind.y : kind.x;
    const TsAxis &feeds_y = m.swap_xy ? kind.x : kind.y;
    if (feeds_x.has && !no_range(feeds_x.info))
        m.mirror_x = int64_t{feeds_x.info.minimum} + feeds_x.info.maximum;
    if (feeds_y.has && !no_range(feeds_y.info))
        m.mirror_y = int64_t{feeds_y.info.minimum} + feeds_y.info.maximum;
    const std::string file = calibration_file();
    if (!file.empty()) {
        const char *why = ts_read_pointercal(file.c_str(), &m.file);
        if (why == nullptr)
            m.has_file = true;
        else
            std::fprintf(stderr, "ts_open: %s: %s; the fixed calibration is used\n", printable(file).c_str(), why);
    }
    return m;
}

// A protocol-B panel keeps each contact's position in its slot and never
// sets its axes' own values: the current position is the current slot's
// (EVIOCGMTSLOTS), and the events are that slot's until the panel names
// another (the input core sends a slot only when it changes).
void take_slot_position(TouchPanel &panel, int fd)
{
    constexpr int kSlots = 64;
    input_absinfo slot{};
    if (ioctl(fd, EVIOCGABS(ABS_MT_SLOT), &slot) != 0 || slot.value < 0 || slot.value >= kSlots)
        return;
    panel.stream.start(slot.value);
    struct {
        uint32_t code;
        int32_t values[kSlots];
    } mt{};
    for (const auto &[code, raw] : {std::pair{ABS_MT_POSITION_X, &panel.raw_x}, {ABS_MT_POSITION_Y, &panel.raw_y}}) {
        mt.code = code;
        if (ioctl(fd, EVIOCGMTSLOTS(sizeof mt), &mt) == 0)
            *raw = mt.values[slot.value];
    }
}

// Opens path for the panel: its kind, mapping and current position.
void take_device(TouchPanel &panel, int fd)
{
    panel.fd = fd;
    panel.stream = {};
    panel.stream.kind = ts_ask_kind(fd);
    panel.stream.start();
    panel.mapping = mapping_for(panel.stream.kind);
    // Another program may have moved the finger before this one opened the
    // panel, and the input core will not send a coordinate again until it
    // changes: start from the device's current position, where it has one.
    if (panel.stream.kind.x.has)
        panel.raw_x = panel.stream.kind.x.info.value;
    if (panel.stream.kind.y.has)
        panel.raw_y = panel.stream.kind.y.info.value;
    if (panel.stream.kind.protocol == TsProtocol::mt_b)
        take_slot_position(panel, fd);
}

// ENODEV: the panel was unplugged. It is closed, said once, and looked for
// again only when a node appears in /dev/input (an inotify watch read in
// place of the panel), so an absent panel costs no failing opens.
void panel_gone(TouchPanel &panel)
{
    close(panel.fd);
    panel.fd = -1;
    panel.stream = {};
    panel.watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (panel.watch >= 0 && inotify_add_watch(panel.watch, "/dev/input", IN_CREATE | IN_ATTRIB | IN_MOVED_TO) < 0) {
        close(panel.watch);
        panel.watch = -1;
    }
    panel.look_now = panel.watch >= 0;
    std::fprintf(stderr, "ts_read: %s is gone (unplugged?); touches are taken again when a panel comes back\n",
                 panel.path.c_str());
}

// While the panel is away: a change in /dev/input sends us looking for it.
void look_for_panel(TouchPanel &panel)
{
    alignas(inotify_event) char buf[4096];
    bool changed = panel.look_now;
    panel.look_now = false;
    while (read(panel.watch, buf, sizeof buf) > 0)
        changed = true;
    if (!changed)
        return;
    TsChoice choice = ts_choose_device(false);
    if (choice.fd == -1)
        return;
    if (!ts_ask_kind(choice.fd).is_panel()) {
        close(choice.fd);
        return;
    }
    close(panel.watch);
    panel.watch = -1;
    panel.path = choice.path;
    take_device(panel, choice.fd);
    std::fprintf(stderr, "ts_read: the touch panel is back at %s\n", panel.path.c_str());
}

void read_failed(TouchPanel &panel)
{
    if (errno == ENODEV && panel.fd != -1)
        panel_gone(panel);
    else if (panel.fd == -1 && panel.watch != -1)
        look_for_panel(panel);
}

}  // namespace

int ts_open()
{
    const TsChoice choice = ts_choose_device();
    if (choice.fd == -1)
        return -1;
    g_panel.path = choice.path;
    take_device(g_panel, choice.fd);
    if (choice.path != kTsPath)
        std::fprintf(stderr, "ts_open: the touch panel is %s, \"%s\" (%s)\n", choice.path.c_str(),
                     printable(choice.name).c_str(), choice.why);
    report_odd_device(g_panel, choice.path.c_str());
    return 0;
}

int ts_describe(TsReport *report)
{
    const TsChoice choice = ts_choose_device(false);
    if (choice.fd == -1)
        return -1;
    const TsKind kind = ts_ask_kind(choice.fd);
    const bool panel = ask_device(choice.fd, Calibration{}, kind, *report);
    close(choice.fd);
    report->event0 = choice.path == kTsPath ? 1 : 0;
    std::snprintf(report->path, sizeof report->path, "%s", choice.path.c_str());
    const std::string file = calibration_file();
    std::snprintf(report->calibration, sizeof report->calibration, "%s", file.c_str());
    if (!file.empty()) {
        TsPointercal cal;
        const char *why = ts_read_pointercal(file.c_str(), &cal);
        report->calibrated = why == nullptr ? 1 : 0;
        report->calibration_error = why == nullptr ? "" : why;
    }
    return panel || (report->calibrated && report->has_x && report->has_y) ? 0 : 1;
}

void ts_calibrated_range(int *x_min, int *x_max, int *y_min, int *y_max)
{
    const Calibration &cal = g_panel.mapping.fixed;
    *x_min = static_cast<int>(cal.raw_x0);
    *x_max = static_cast<int>(cal.raw_x0 + cal.raw_w);
    *y_min = static_cast<int>(cal.raw_y0);
    *y_max = static_cast<int>(cal.raw_y0 + cal.raw_h);
}

int ts_close()
{
    if (g_panel.watch != -1) {
        close(g_panel.watch);
        g_panel.watch = -1;
    }
    if (ts_fd == -1)
        return ts_fd;
    const int result = close(ts_fd);
    ts_fd = -1;
    g_panel.stream = {};
    return result;
}

void ts_raw_to_screen(int raw_x, int raw_y, int *x, int *y)
{
    g_panel.mapping.to_screen(raw_x, raw_y, x, y);
}

namespace {

template <bool Raw>
int read_sample(int *x, int *y, int *pressed)
{
    TouchPanel &panel = g_panel;
    SampleReader &reader = panel.samples;
    input_event ev{};
    while (next_event(panel, ev)) {
        if (track_position(panel, ev))
            continue;
        if (is_touch(ev)) {
            reader.down = ev.value;
            if (rest_touch_swallows(ev.value != 0))
                continue;
            position<Raw>(panel, x, y);
            *pressed = ev.value != 0 ? 1 : 0;
            return 1;
        }
        if (ev.type == EV_SYN && ev.code == SYN_REPORT && reader.down != 0) {
            if (rest_touch_swallows(true))
                continue;
            position<Raw>(panel, x, y);
            *pressed = 1;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int ts_wait_fd()
{
    return g_panel.fd != -1 ? g_panel.fd : g_panel.watch;
}

bool ts_buffered()
{
    return g_panel.stream.buffered();
}

int ts_read(int *x, int *y, int *pressed)
{
    return read_sample<false>(x, y, pressed);
}

int ts_read_raw(int *raw_x, int *raw_y, int *pressed)
{
    return read_sample<true>(raw_x, raw_y, pressed);
}

int ts_save_calibration(const char *path, const int screen[5][2], const int raw[5][2], const char **why)
{
    TsPointercal cal;
    *why = ts_fit_pointercal(screen, raw, &cal);
    if (*why == nullptr)
        *why = ts_write_pointercal(path, cal);
    return *why == nullptr ? 0 : -1;
}

SwipeDir get_touch_dir()
{
    TouchPanel &panel = g_panel;
    SwipeReader &reader = panel.swipes;
    if (panel.fd == -1) {
        if (panel.watch != -1)
            look_for_panel(panel);
        if (panel.fd == -1)
            return SWIPE_NONE;
    }
    input_event ev{};
    while (next_event(panel, ev)) {
        if (track_position(panel, ev) || !is_touch(ev))
            continue;
        // The touch that wakes the darkened display is no swipe.
        if (rest_touch_swallows(ev.value != 0)) {
            reader.start_x = -1;
            if (ev.value == 0)
                return SWIPE_NONE;
            continue;
        }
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
