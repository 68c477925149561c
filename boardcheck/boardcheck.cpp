// boardcheck: one line for each device the programs use, saying what it is
// and whether they will find it as they need it. The first thing to run on a
// new board; it writes nothing to any device, and changes the display's
// format only when asked to (--try-format).
//
//   boardcheck [--try-format]
//   boardcheck --calibrate [FILE]
//
// --calibrate draws five targets, takes a tap on each and writes the touch
// panel's calibration (tslib's pointercal) to FILE, else to the file the
// settings name, else to /etc/pointercal: whole, or not at all.
//
// Each line is "PATH: WHAT IT IS[: WHAT THE PROGRAMS DO]: VERDICT", the
// verdict one of "ok" (used as the programs expect), "not used" (an optional
// device they go without) or "FAIL" (a required device missing or unusable).
// Exit status 0 when neither the display the programs open (the framebuffer
// or the DRM card) nor the touch panel failed, 1 when one did, 2 for a wrong
// argument.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "device.h"
#include "drm_display.h"
#include "fb_layout.h"
#include "printable.h"
#include "tools.h"
#include "settings.h"

namespace {

constexpr const char *fb_path = "/dev/fb0";
constexpr const char *ts_path = "/dev/input/event0";
constexpr const char *serial_path = "/dev/ttySAC1";
constexpr const char *beep_path = "/sys/kernel/tarn_ctrl/beep";

constexpr const char *exits = "the programs exit with status 1 at start";

std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...)
{
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

// Prints one device's line; returns whether it failed.
bool line(const char *path, const std::string &what, const char *verdict)
{
    std::printf("%s: %s: %s\n", path, what.c_str(), verdict);
    return std::strcmp(verdict, "FAIL") == 0;
}

// "missing", or why the device would not open as the programs open it.
std::string open_failure(int error, const char *how)
{
    if (error == ENOENT)
        return "missing";
    return fmt("cannot be opened %s (%s)", how, std::strerror(error));
}

std::string pixel_format(int bits, int red, int green, int blue)
{
    return fmt("%d bits per pixel (red at %d, green at %d, blue at %d)", bits, red, green, blue);
}

std::string mode_text(const FbMode &m)
{
    const int pages = m.yres > 0 ? m.yres_virtual / m.yres : 0;
    return fmt("%dx%d, ", m.xres, m.yres) + pixel_format(m.bits_per_pixel, m.red, m.green, m.blue) +
           fmt(", %d page%s", pages, pages == 1 ? "" : "s");
}

// The layout of a mode as the library names it.
std::string layout_name(const FbMode &m)
{
    FbLayout l;
    l.bits = m.bits_per_pixel;
    l.bytes = m.bytes_per_pixel;
    l.red = {m.red, m.red_length};
    l.green = {m.green, m.green_length};
    l.blue = {m.blue, m.blue_length};
    l.palette = m.palette != 0;
    return fb_layout_name(l);
}

// The display line: what the programs draw on and how, and its verdict.
struct DisplayLine {
    std::string what;
    const char *verdict = nullptr;  // none: no line
};

// The display behind the framebuffer: the driver's own name (a DRM driver's
// emulation calls itself "...drmfb"), its layout, and how the programs draw.
DisplayLine display_line(const FbReport &r, bool switch_format)
{
    const std::string id = r.id;
    const bool emulated = id.size() >= 5 && id.compare(id.size() - 5, 5, "drmfb") == 0;
    const bool would_switch = !r.ours && !switch_format && r.takes_ours == 1;
    std::string what = "\"" + printable(id) + "\", " +
                       (emulated ? "a DRM driver's framebuffer emulation" : "a framebuffer driver") + ", " +
                       (would_switch ? "XRGB8888 once switched" : layout_name(r.now));
    if (r.path == FbReport::refused)
        return {what + ": the programs cannot draw on " + (r.why ? r.why : "it"), "FAIL"};
    const int rotation = board_rotation();
    if (r.path == FbReport::direct)
        what += ": the programs draw straight into it";
    else
        what +=
            std::string(": the programs draw 32-bit XRGB in memory and put it on the display") +
            (r.now.bits_per_pixel == 32 && r.now.red == 16 && r.now.green == 8 && r.now.blue == 0 ? "" : " converted") +
            (rotation != 0 ? fmt(", turned %d degrees", rotation) : "");
    return {what, "ok"};
}

// The display the programs open, as fb_open chooses it: TOUCHDESK_DISPLAY's
// device, else /dev/fb0, else the DRM card on a board without /dev/fb0.
struct DisplayChoice {
    std::string path;
    bool card = false;
};

bool absent(const char *path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    const bool missing = fd < 0 && errno == ENOENT;
    if (fd >= 0)
        close(fd);
    return missing;
}

DisplayChoice display_choice()
{
    if (const std::string named = board_display(); !named.empty())
        return {named, board_display_is_card(named)};
    if (absent(fb_path) && !absent(kDrmCardPath))
        return {kDrmCardPath, true};
    return {fb_path, false};
}

// The framebuffer's line; the display's line is kept for after the card's.
bool check_framebuffer(const std::string &path, bool switch_format, DisplayLine &display)
{
    FbReport r;
    const int result = fb_describe(&r, switch_format ? 1 : 0);
    if (result < 0) {
        const int error = errno;
        if (std::strcmp(r.failed, "open") == 0)
            return line(path.c_str(), open_failure(error, "for reading and writing") + ": " + exits, "FAIL");
        return line(path.c_str(), fmt("%s failed (%s), not a framebuffer?: %s", r.failed, std::strerror(error), exits),
                    "FAIL");
    }
    const std::string ours = pixel_format(32, 16, 8, 0);
    std::string what = mode_text(r.found);
    if (!r.ours && !switch_format)
        what += r.takes_ours == 1 ? "; the driver can switch it to " + ours + ", as the programs do at start"
                                  : "; the driver does not take " + ours;
    else if (!r.ours)
        what += r.takes_ours == 1 ? "; switched to " + mode_text(r.now)
                                  : "; asked for " + ours + ", the driver kept " + mode_text(r.now);
    bool failed = false;
    if (result == 0) {
        line(path.c_str(), what, "ok");
    } else {
        if (r.why != nullptr && std::strstr(r.why, "line length") != nullptr)
            what += fmt("; line length %d is not a whole number of %d-bit pixels", r.now.line_length,
                        8 * std::max(r.now.bytes_per_pixel, 1));
        failed = line(path.c_str(), what + ": " + exits, "FAIL");
    }
    display = display_line(r, switch_format);
    return failed;
}

std::string drm_modes_text(const std::vector<DrmMode> &modes)
{
    if (modes.empty())
        return "no modes";
    std::string text;
    for (const DrmMode &m : modes)
        text += fmt("%s%dx%d%s", text.empty() ? "" : ", ", m.width, m.height, m.preferred ? " (preferred)" : "");
    return text;
}

// The card: its driver, whether it makes dumb buffers, each connector with
// its status and modes, and what would stop the display there.
std::string card_text(const DrmCardReport &r)
{
    std::string what =
        fmt("DRM card \"%s\", %s", printable(r.driver).c_str(), r.dumb_buffers ? "dumb buffers" : "no dumb buffers");
    for (const DrmConnector &c : r.connectors)
        what += fmt("; %s %s: ", printable(c.name).c_str(), c.status.c_str()) + drm_modes_text(c.modes);
    if (!r.problem.empty())
        what += "; " + r.problem;
    return what;
}

// A card beside the framebuffer the programs use. No line at all without a
// card, so a board that only has the framebuffer reads as before.
void check_unused_card(const std::string &used)
{
    DrmCardReport r;
    if (!drm_describe(kDrmCardPath, r)) {
        if (!r.missing)
            line(kDrmCardPath, r.problem + ": the programs use " + used, "not used");
        return;
    }
    line(kDrmCardPath, card_text(r) + ": the programs use " + used, "not used");
}

// The card the programs draw on, and the display's line: the connector and
// mode they take and how the screen goes out.
bool check_card(const std::string &path, DisplayLine &display)
{
    DrmCardReport r;
    if (!drm_describe(path.c_str(), r))
        return line(path.c_str(), (r.missing ? std::string("missing") : r.problem) + ": " + exits, "FAIL");
    if (!r.problem.empty())
        return line(path.c_str(), card_text(r) + ": " + exits, "FAIL");
    line(path.c_str(), card_text(r), "ok");
    const auto connector =
        std::find_if(r.connectors.begin(), r.connectors.end(), [](const DrmConnector &c) { return c.connected(); });
    const int rotation = board_rotation();
    const DrmMode &mode = connector->modes[static_cast<size_t>(drm_choose_mode(connector->modes, rotation))];
    display.verdict = "ok";
    display.what =
        fmt("DRM card \"%s\", %s at %dx%d, two dumb buffers: the programs draw 32-bit XRGB in memory and put "
            "it on the card",
            printable(r.driver).c_str(), printable(connector->name).c_str(), mode.width, mode.height) +
        (mode.width > kDrmMinWidth || mode.height > kDrmMinHeight ? ", at its top left" : "") +
        (rotation != 0 ? fmt(", turned %d degrees", rotation) : "");
    return false;
}

// The display's lines: the framebuffer, the card, then how the programs
// draw; returns whether the display the programs open failed.
bool check_display(bool switch_format)
{
    const DisplayChoice choice = display_choice();
    DisplayLine display;
    bool failed = false;
    if (choice.card) {
        line(fb_path,
             (absent(fb_path) ? "missing" : "a framebuffer device") + std::string(": the programs use ") + choice.path,
             "not used");
        failed = check_card(choice.path, display);
    } else {
        failed = check_framebuffer(choice.path, switch_format, display);
        check_unused_card(choice.path);
    }
    if (display.verdict != nullptr)
        line("display", display.what, display.verdict);
    return failed;
}

std::string axis_text(char axis, int has, int min, int max)
{
    return has ? fmt("%c %d to %d", axis, min, max) : fmt("no %c axis", axis);
}

// The panel's line: the node the programs take, its name, its kind where it
// is not the board's single-touch one, its ranges, whether event0 is the
// panel, and the calibration in force.
bool check_touch()
{
    TsReport r;
    const int result = ts_describe(&r);
    if (result < 0)
        return line(ts_path, open_failure(errno, "for reading") + ": " + exits, "FAIL");
    const bool single = std::strcmp(r.kind, "single-touch") == 0;
    std::string what = fmt("\"%s\", ", printable(r.name).c_str()) + (single ? "" : std::string(r.kind) + ", ") +
                       axis_text('X', r.has_x, r.x_min, r.x_max) + ", " + axis_text('Y', r.has_y, r.y_min, r.y_max);
    if (!r.event0)
        what += fmt("; %s is not the panel", ts_path);
    const std::string file = printable(r.calibration);
    if (r.calibration[0] != '\0' && !r.calibrated)
        what += fmt("; the calibration file %s is not used (%s)", file.c_str(), r.calibration_error);
    if (result == 0 && r.calibrated)
        return line(r.path, what + "; calibrated by " + file, "ok");
    if (result == 0)
        return line(r.path, what + ": the panel the calibration expects", "ok");
    if (!r.has_x || !r.has_y)
        return line(r.path, what + ": not a touch panel; the programs start, but touches will not work", "FAIL");
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    ts_calibrated_range(&x0, &x1, &y0, &y1);
    return line(r.path,
                what + fmt("; touches are calibrated for X %d to %d, Y %d to %d: the programs start, but touches "
                           "land away from the finger",
                           x0, x1, y0, y1),
                "FAIL");
}

// ---- calibration -------------------------------------------------------------

// Where ts_calibrate puts its five targets: 50 pixels in from each corner,
// then the centre.
constexpr int kTargets[5][2] = {{50, 50}, {749, 50}, {749, 429}, {50, 429}, {400, 240}};

// The raw position of the next tap: where the finger was when it lifted.
void read_tap(int *raw_x, int *raw_y)
{
    bool down = false;
    for (;;) {
        int x = 0, y = 0, pressed = 0;
        if (ts_read_raw(&x, &y, &pressed) == 0) {
            usleep(10000);
            continue;
        }
        if (pressed) {
            down = true;
            *raw_x = x;
            *raw_y = y;
        } else if (down) {
            return;
        }
    }
}

// The file --calibrate writes without one named: the settings', else
// tslib's own default.
std::string calibration_target(int argc, char **argv, int at)
{
    if (at < argc)
        return argv[at];
    for (const char *name : {"TOUCHDESK_CALIBFILE", "TSLIB_CALIBFILE"})
        if (board_setting_given(name))
            return board_setting(name);
    return "/etc/pointercal";
}

int calibrate(const std::string &file)
{
    if (fb_open() != 0 || ts_open() != 0)
        return 1;
    int raw[5][2] = {};
    for (int i = 0; i < 5; ++i) {
        fb_clear();
        draw_cross(kTargets[i][0], kTargets[i][1], 10, 0xFFFFFF);
        std::printf("calibrate: touch the cross at %d, %d\n", kTargets[i][0], kTargets[i][1]);
        std::fflush(stdout);
        read_tap(&raw[i][0], &raw[i][1]);
    }
    fb_clear();
    const char *why = nullptr;
    if (ts_save_calibration(file.c_str(), kTargets, raw, &why) != 0) {
        std::printf("calibrate: %s: not written (%s)\n", printable(file).c_str(), why);
        return 1;
    }
    std::printf("calibrate: %s written\n", printable(file).c_str());
    return 0;
}

long baud(speed_t speed)
{
    static const struct {
        speed_t code;
        long rate;
    } rates[] = {{B0, 0},          {B50, 50},       {B75, 75},         {B110, 110},       {B134, 134},
                 {B150, 150},      {B200, 200},     {B300, 300},       {B600, 600},       {B1200, 1200},
                 {B1800, 1800},    {B2400, 2400},   {B4800, 4800},     {B9600, 9600},     {B19200, 19200},
                 {B38400, 38400},  {B57600, 57600}, {B115200, 115200}, {B230400, 230400}, {B460800, 460800},
                 {B921600, 921600}};
    for (const auto &r : rates)
        if (r.code == speed)
            return r.rate;
    return -1;
}

// Bytes pass unchanged both ways: nothing translates, doubles, drops or
// echoes them, and no character stands for a signal, a line or flow control.
// (ECHOE, IEXTEN and the like do nothing without ICANON.)
bool raw_line(const termios &t)
{
    return (t.c_iflag & (ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | IUCLC | IXON | IXOFF)) == 0 &&
           (t.c_oflag & OPOST) == 0 && (t.c_lflag & (ISIG | ICANON | ECHO)) == 0;
}

std::string line_settings(const termios &t)
{
    const long out = baud(cfgetospeed(&t));
    const long in = baud(cfgetispeed(&t));
    std::string speed = out < 0 ? "an unusual speed" : fmt("%ld baud", out);
    if (in != out && in != 0)
        speed += in < 0 ? " out, an unusual one in" : fmt(" out, %ld in", in);
    const tcflag_t size = t.c_cflag & CSIZE;
    const int bits = size == CS5 ? 5 : size == CS6 ? 6 : size == CS7 ? 7 : 8;
    const char *parity = (t.c_cflag & PARENB) == 0 ? "no parity" : (t.c_cflag & PARODD) ? "odd parity" : "even parity";
    const bool raw = raw_line(t);
    std::string text = speed + fmt(", %d data bits, %s, %d stop bit%s, %s", bits, parity, (t.c_cflag & CSTOPB) ? 2 : 1,
                                   (t.c_cflag & CSTOPB) ? "s" : "", raw ? "raw" : "not raw");
    if (out != 9600 || bits != 8 || (t.c_cflag & (PARENB | CSTOPB)) != 0 || !raw)
        text += " (touchdesk sets 9600 baud, 8 data bits, no parity, 1 stop bit, raw)";
    return text;
}

void check_serial()
{
    const char *without = "touchdesk runs without the infrared module";
    // Not the controlling terminal, and no wait for a carrier.
    const int fd = open(serial_path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        line(serial_path, open_failure(errno, "for reading and writing") + ": " + without, "not used");
        return;
    }
    termios t{};
    if (tcgetattr(fd, &t) != 0) {
        line(serial_path, fmt("not a terminal (%s): %s", std::strerror(errno), without), "not used");
    } else {
        line(serial_path, "a terminal, " + line_settings(t), "ok");
    }
    close(fd);
}

// Opened for writing and closed again: nothing is written.
void check_output(const char *path, const std::string &without)
{
    const int fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
        close(fd);
        line(path, "writable", "ok");
        return;
    }
    const int error = errno;
    const std::string why = error == ENOENT ? "missing" : fmt("not writable (%s)", std::strerror(error));
    line(path, why + ": " + without, "not used");
}

// One line a setting: its value in force, and whether it was set or is the
// default (a value it does not take was said on standard error, and the
// default is in force).
void report_settings()
{
    for (const BoardSetting &s : board_setting_table())
        std::printf("%s: %s: %s\n", s.name, board_setting(s.name).c_str(),
                    board_setting_given(s.name) ? "set" : "default");
}

}  // namespace

int main(int argc, char **argv)
{
    device_std_fds();
    bool switch_format = false;
    if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "--calibrate") == 0)
        return calibrate(calibration_target(argc, argv, 2));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--try-format") == 0) {
            switch_format = true;
        } else {
            const bool help = std::strcmp(argv[i], "--help") == 0;
            std::fprintf(help ? stdout : stderr,
                         "usage: boardcheck [--try-format]\n"
                         "       boardcheck --calibrate [FILE]\n"
                         "One line for each device of the board, then one for each setting (the environment's\n"
                         "TOUCHDESK_ variables); exit status 1 when the display or the touch panel is\n"
                         "missing or unusable. --try-format switches a display of another pixel format to\n"
                         "the programs' 32-bit one, as they would at start. --calibrate draws five targets,\n"
                         "takes a tap on each and writes the touch panel's calibration (tslib's pointercal) to\n"
                         "FILE, else to TOUCHDESK_CALIBFILE's or TSLIB_CALIBFILE's, else to /etc/pointercal.\n");
            return help ? 0 : 2;
        }
    }
    bool failed = check_display(switch_format);
    failed = check_touch() || failed;
    check_serial();
    check_output(beep_path, "the programs run without the buzzer");
    for (int n = 1; n <= 5; ++n) {
        const std::string path = fmt("/sys/class/leds/led%d/brightness", n);
        check_output(path.c_str(), fmt("the programs run without LED %d", n));
    }
    report_settings();
    return failed ? 1 : 0;
}
