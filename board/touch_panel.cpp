// The touch panel's device side: the kind of panel a device is, the
// translation of its events into single-touch ones, the choice of the device,
// and tslib's pointercal files (read, written and fitted from five taps).
#include "touch_panel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device_open.h"
#include "settings.h"

namespace {

constexpr const char *kEvent0 = "/dev/input/event0";
constexpr const char *kInputDir = "/dev/input";
constexpr int kScreenW = 800;
constexpr int kScreenH = 480;
constexpr int kBitsPerWord = CHAR_BIT * sizeof(unsigned long);

template <int Max>
struct Bits {
    unsigned long words[(Max + kBitsPerWord) / kBitsPerWord] = {};
    bool ok = false;
    bool has(int n) const { return ok && ((words[n / kBitsPerWord] >> (n % kBitsPerWord)) & 1UL) != 0; }
};

template <int Max>
Bits<Max> ask_bits(int fd, unsigned long request)
{
    Bits<Max> b;
    b.ok = ioctl(fd, request, b.words) >= 0;
    return b;
}

TsAxis ask_axis(int fd, int code, bool listed)
{
    TsAxis a;
    a.known = ioctl(fd, EVIOCGABS(code), &a.info) == 0;
    a.has = a.known && listed;
    return a;
}

}  // namespace

// ---- the kind of panel -------------------------------------------------------

const char *TsKind::name() const
{
    switch (protocol) {
    case TsProtocol::mt_b:
        return contact == TsContact::btn_touch  ? "multi-touch (protocol B)"
               : contact == TsContact::pressure ? "multi-touch (protocol B), contact from pressure"
                                                : "multi-touch (protocol B), contact from the tracking id";
    case TsProtocol::mt_a:
        return contact == TsContact::btn_touch  ? "multi-touch (protocol A)"
               : contact == TsContact::pressure ? "multi-touch (protocol A), contact from pressure"
                                                : "multi-touch (protocol A), contact from the contacts";
    case TsProtocol::single:
        break;
    }
    return contact == TsContact::btn_left   ? "mouse-like (BTN_LEFT)"
           : contact == TsContact::pressure ? "single-touch, contact from pressure"
                                            : "single-touch";
}

TsKind ts_ask_kind(int fd)
{
    TsKind k;
    const auto abs = ask_bits<ABS_MAX>(fd, EVIOCGBIT(EV_ABS, sizeof(Bits<ABS_MAX>::words)));
    const auto keys = ask_bits<KEY_MAX>(fd, EVIOCGBIT(EV_KEY, sizeof(Bits<KEY_MAX>::words)));
    const auto props = ask_bits<INPUT_PROP_MAX>(fd, EVIOCGPROP(sizeof(Bits<INPUT_PROP_MAX>::words)));
    k.direct = props.has(INPUT_PROP_DIRECT);
    const bool single = abs.has(ABS_X) && abs.has(ABS_Y);
    const bool mt = abs.has(ABS_MT_POSITION_X) && abs.has(ABS_MT_POSITION_Y);
    if (!single && mt) {
        k.protocol = abs.has(ABS_MT_SLOT) ? TsProtocol::mt_b : TsProtocol::mt_a;
        k.x = ask_axis(fd, ABS_MT_POSITION_X, true);
        k.y = ask_axis(fd, ABS_MT_POSITION_Y, true);
    } else {
        k.x = ask_axis(fd, ABS_X, abs.has(ABS_X));
        k.y = ask_axis(fd, ABS_Y, abs.has(ABS_Y));
    }
    const int pressure = k.protocol == TsProtocol::single ? ABS_PRESSURE : ABS_MT_PRESSURE;
    if (!keys.ok || keys.has(BTN_TOUCH))
        k.contact = TsContact::btn_touch;
    else if (keys.has(BTN_LEFT))
        k.contact = TsContact::btn_left;
    else if (k.protocol == TsProtocol::mt_b && abs.has(ABS_MT_TRACKING_ID))
        k.contact = TsContact::tracking_id;
    else if (abs.has(pressure))
        k.contact = TsContact::pressure;
    else if (k.protocol == TsProtocol::mt_a)
        k.contact = TsContact::contacts;
    return k;
}

// ---- the translation ---------------------------------------------------------

bool TsStream::next(int fd, input_event &ev)
{
    if (report_pending) {
        report_pending = false;
        ev.type = EV_SYN;
        ev.code = SYN_REPORT;
        ev.value = 0;
        return true;
    }
    ssize_t n = 0;
    while ((n = read(fd, &ev, sizeof ev)) == static_cast<ssize_t>(sizeof ev))
        if (take(ev))
            return true;
    // A short read is no error: the caller looks at errno only after one.
    if (n >= 0)
        errno = EAGAIN;
    return false;
}

bool TsStream::take(input_event &ev)
{
    switch (ev.type) {
    case EV_KEY:
        if (ev.code == BTN_TOUCH && kind.contact == TsContact::btn_touch)
            return true;
        if (ev.code == BTN_LEFT && kind.contact == TsContact::btn_left) {
            ev.code = BTN_TOUCH;
            return true;
        }
        return false;
    case EV_ABS:
        return take_abs(ev);
    case EV_SYN:
        if (ev.code == SYN_MT_REPORT) {
            contacts += contact_data ? 1 : 0;
            // An empty contact is how protocol A says the last one lifted.
            lift = lift || !contact_data;
            contact_data = false;
            ++index;
            return false;
        }
        return ev.code == SYN_REPORT && take_report(ev);
    default:
        return false;
    }
}

// The first finger's events: in protocol B those of its slot, in protocol A
// those of the first contact of each report.
bool TsStream::in_finger() const
{
    return kind.protocol == TsProtocol::mt_b ? finger != -1 && slot == finger : index == 0;
}

bool TsStream::take_abs(input_event &ev)
{
    if (kind.protocol == TsProtocol::single) {
        if (ev.code == ABS_PRESSURE)
            take_pressure(ev.value);
        return ev.code == ABS_X || ev.code == ABS_Y;
    }
    switch (ev.code) {
    case ABS_MT_SLOT:
        slot = ev.value;
        return false;
    case ABS_MT_TRACKING_ID:
        contact_data = true;
        if (kind.protocol != TsProtocol::mt_b)
            return false;
        take_tracking(ev.value);
        return false;
    case ABS_MT_POSITION_X:
    case ABS_MT_POSITION_Y:
        contact_data = true;
        if (!in_finger())
            return false;
        ev.code = ev.code == ABS_MT_POSITION_X ? ABS_X : ABS_Y;
        return true;
    case ABS_MT_PRESSURE:
        contact_data = true;
        if (in_finger())
            take_pressure(ev.value);
        return false;
    default:
        return false;
    }
}

// The input core sends a value only when it changes, so a pressure of 0 is
// a lift, whoever read the press.
void TsStream::take_pressure(int value)
{
    pressure = value;
    lift = lift || value == 0;
}

// A contact begins in a slot with its tracking id and ends with -1; the first
// one is the finger until it lifts. A contact this reader never saw begin
// that ends with no other known is the last finger lifting.
void TsStream::take_tracking(int id)
{
    const uint64_t bit = slot >= 0 && slot < 64 ? uint64_t{1} << slot : 0;
    if (id != -1) {
        slots |= bit;
        if (finger == -1)
            finger = slot;
        return;
    }
    slots &= ~bit;
    if (slot == finger || (finger == -1 && slots == 0)) {
        finger = -1;
        pressure = 0;
        lift = true;
    }
}

// A report passes on; one that changes the contact comes after a BTN_TOUCH
// made for it, so the press sample carries the position of its own report.
bool TsStream::take_report(input_event &ev)
{
    const bool a_down = contacts > 0 || contact_data;
    const bool a_pressure = pressure > 0;
    const bool lifted = lift;
    index = 0;
    contacts = 0;
    contact_data = false;
    lift = false;
    bool now = down;
    switch (kind.contact) {
    case TsContact::btn_touch:
    case TsContact::btn_left:
        return true;
    case TsContact::tracking_id:
        now = finger != -1;
        break;
    case TsContact::pressure:
        now = a_pressure;
        break;
    case TsContact::contacts:
        now = a_down;
        break;
    }
    if (now == down && !(lifted && !now))
        return true;
    down = now;
    report_pending = true;
    ev.type = EV_KEY;
    ev.code = BTN_TOUCH;
    ev.value = now ? 1 : 0;
    return true;
}

// ---- the choice of the device --------------------------------------------------

namespace {

constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK;

std::string device_name(int fd)
{
    char name[256] = {};
    if (ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0)
        return {};
    return name;
}

// The event nodes of /dev/input but event0, by number.
std::vector<std::string> other_nodes()
{
    std::vector<std::pair<long, std::string>> found;
    if (DIR *dir = opendir(kInputDir)) {
        while (const dirent *e = readdir(dir)) {
            const char *n = e->d_name;
            if (std::strncmp(n, "event", 5) != 0 || n[5] == '\0' ||
                !std::all_of(n + 5, n + std::strlen(n), [](char c) { return c >= '0' && c <= '9'; }))
                continue;
            const long number = std::strtol(n + 5, nullptr, 10);
            if (number != 0)
                found.emplace_back(number, std::string(kInputDir) + "/" + n);
        }
        closedir(dir);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto &f : found)
        out.push_back(std::move(f.second));
    return out;
}

// The first other node that says it is a screen, then the first with
// absolute X and Y; fd -1 when none.
TsChoice other_panel()
{
    TsChoice axes_only;
    for (const std::string &path : other_nodes()) {
        const int fd = open(path.c_str(), kOpenFlags);
        if (fd < 0)
            continue;
        const TsKind kind = ts_ask_kind(fd);
        if (kind.is_panel() && kind.direct) {
            if (axes_only.fd != -1)
                close(axes_only.fd);
            return {fd, path, device_name(fd), "the first with INPUT_PROP_DIRECT"};
        }
        if (kind.is_panel() && axes_only.fd == -1) {
            axes_only = {fd, path, device_name(fd), "the first with absolute X and Y"};
            continue;
        }
        close(fd);
    }
    return axes_only;
}

}  // namespace

TsChoice ts_choose_device(bool say)
{
    if (board_setting_given("TOUCHDESK_TOUCH")) {
        TsChoice c{-1, board_setting("TOUCHDESK_TOUCH"), {}, "TOUCHDESK_TOUCH"};
        const std::string label = "open " + c.path;
        c.fd = say ? device_open(c.path.c_str(), kOpenFlags, label.c_str()) : open(c.path.c_str(), kOpenFlags);
        if (c.fd != -1)
            c.name = device_name(c.fd);
        return c;
    }
    const int fd0 = open(kEvent0, kOpenFlags);
    const int error0 = errno;
    if (fd0 >= 0 && ts_ask_kind(fd0).is_panel())
        return {fd0, kEvent0, {}, ""};
    TsChoice other = other_panel();
    if (other.fd != -1) {
        if (fd0 >= 0)
            close(fd0);
        return other;
    }
    if (fd0 < 0) {
        errno = error0;
        if (say)
            std::perror("open /dev/input/event0");
        return {};
    }
    return {fd0, kEvent0, {}, ""};
}

// ---- rotation ----------------------------------------------------------------------

void ts_rotate_point(int rotation, int *x, int *y)
{
    const int px = *x, py = *y;
    // One axis' 0..n-1 onto the other's 0..m-1, edges onto edges.
    const auto scale = [](int v, int from, int to) { return v * (to - 1) / (from - 1); };
    switch (rotation) {
    case 90:
        // The screen's top edge runs down the panel's right side.
        *x = scale(py, kScreenH, kScreenW);
        *y = scale(kScreenW - 1 - px, kScreenW, kScreenH);
        break;
    case 180:
        *x = kScreenW - 1 - px;
        *y = kScreenH - 1 - py;
        break;
    case 270:
        *x = scale(kScreenH - 1 - py, kScreenH, kScreenW);
        *y = scale(px, kScreenW, kScreenH);
        break;
    default:
        break;
    }
}

// ---- pointercal files ------------------------------------------------------------

// A driver's raw value is bounded here so that coefficients of tslib's int
// range cannot overflow the 64-bit sums.
void TsPointercal::apply(int64_t raw_x, int64_t raw_y, int64_t *x, int64_t *y) const
{
    constexpr int64_t bound = int64_t{1} << 24;
    raw_x = std::clamp(raw_x, -bound, bound);
    raw_y = std::clamp(raw_y, -bound, bound);
    *x = (a[2] + a[0] * raw_x + a[1] * raw_y) / a[6];
    *y = (a[5] + a[3] * raw_x + a[4] * raw_y) / a[6];
    if (xres > 0 && xres != kScreenW)
        *x = *x * kScreenW / xres;
    if (yres > 0 && yres != kScreenH)
        *y = *y * kScreenH / yres;
}

const char *ts_read_pointercal(const char *path, TsPointercal *cal)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    // The file is one line of at most ten numbers; a bigger one is not one.
    std::array<char, 512> text{};
    const ssize_t n = read(fd, text.data(), text.size() - 1);
    close(fd);
    if (n < 0)
        return "cannot be read";
    // The seven coefficients, then the screen's size, then (written by newer
    // ts_calibrate) the turn the crosses were drawn at.
    // Split by hand: a string stream would link the whole of the C++
    // library's locale machinery into every static program.
    const std::string_view all(text.data(), static_cast<size_t>(n));
    const auto space = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
    std::vector<long long> numbers;
    for (auto at = all.begin();;) {
        at = std::find_if_not(at, all.end(), space);
        if (at == all.end())
            break;
        const auto stop = std::find_if(at, all.end(), space);
        const std::string word(at, stop);
        at = stop;
        char *end = nullptr;
        errno = 0;
        const long long value = std::strtoll(word.c_str(), &end, 10);
        if (end == word.c_str() || *end != '\0')
            return numbers.size() < 7 ? "not seven numbers, as tslib's pointercal holds"
                                      : "a word that is not a number";
        // tslib keeps them in ints.
        if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
            return "a number out of range";
        numbers.push_back(value);
    }
    if (numbers.size() < 7)
        return "not seven numbers, as tslib's pointercal holds";
    if (numbers.size() > 10)
        return "more than the ten numbers of a pointercal";
    TsPointercal c;
    std::copy_n(numbers.begin(), 7, c.a);
    if (c.a[6] == 0)
        return "its divider is 0";
    if (numbers.size() >= 8) {
        if (numbers.size() < 9 || numbers[7] <= 0 || numbers[8] <= 0)
            return "its screen size is not two positive numbers";
        c.xres = static_cast<int>(numbers[7]);
        c.yres = static_cast<int>(numbers[8]);
    }
    // A turn of the screen is this board's TOUCHDESK_ROTATE, not the file's.
    if (numbers.size() == 10 && numbers[9] != 0)
        return "made for a screen ts_calibrate turned (-r); calibrate it again unturned";
    *cal = c;
    return nullptr;
}

std::string ts_pointercal_text(const TsPointercal &cal)
{
    std::string out;
    for (const int64_t v : cal.a)
        out += std::to_string(v) + " ";
    out += std::to_string(kScreenW) + " " + std::to_string(kScreenH) + "\n";
    return out;
}

const char *ts_write_pointercal(const char *path, const TsPointercal &cal)
{
    const std::string text = ts_pointercal_text(cal);
    const std::string tmp = std::string(path) + "." + std::to_string(getpid()) + ".tmp";
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return std::strerror(errno);
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        return std::strerror(err);
    }
    // The rename survives a power cut only once the folder is on the disk.
    const std::string folder = std::string(path).substr(0, std::string(path).rfind('/') + 1);
    const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return nullptr;
}

namespace {

// Solves the 3x3 system m * v = r by Cramer's rule; false when singular.
bool solve3(const double m[3][3], const double r[3], double v[3])
{
    auto det = [](const double a[3][3]) {
        return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
               a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
    };
    // Relative to the diagonal's product, so points on a line (whose only
    // determinant is the rounding of their raw values) count as singular.
    const double d = det(m);
    const double scale = std::fabs(m[0][0] * m[1][1] * m[2][2]);
    if (!(std::fabs(d) > 1e-6 * scale))
        return false;
    for (int col = 0; col < 3; ++col) {
        double c[3][3];
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                c[i][j] = j == col ? r[i] : m[i][j];
        v[col] = det(c) / d;
    }
    return true;
}

}  // namespace

const char *ts_fit_pointercal(const int screen[5][2], const int raw[5][2], TsPointercal *cal)
{
    // Taps this close together on the glass are one tap, not five targets.
    constexpr int min_spread = 8;
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j)
            if (std::abs(raw[i][0] - raw[j][0]) < min_spread && std::abs(raw[i][1] - raw[j][1]) < min_spread)
                return "two taps at one point";
    // The normal equations of x = c + a * rx + b * ry over the five taps
    // (and of y likewise), in the unknowns (a, b, c). A finger on a target
    // is on the middle of its pixel, and the mapping truncates: fitted to the
    // middle, a tap comes back on the target's pixel, not at times the one
    // before it.
    double m[3][3] = {};
    double rx[3] = {}, ry[3] = {};
    for (int i = 0; i < 5; ++i) {
        const double p[3] = {static_cast<double>(raw[i][0]), static_cast<double>(raw[i][1]), 1.0};
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c)
                m[r][c] += p[r] * p[c];
            rx[r] += p[r] * (screen[i][0] + 0.5);
            ry[r] += p[r] * (screen[i][1] + 0.5);
        }
    }
    double vx[3], vy[3];
    if (!solve3(m, rx, vx) || !solve3(m, ry, vy))
        return "the taps lie on one line";
    constexpr double scale = 65536.0;
    TsPointercal c;
    const double values[6] = {vx[0], vx[1], vx[2], vy[0], vy[1], vy[2]};
    for (int i = 0; i < 6; ++i) {
        const double v = std::round(values[i] * scale);
        if (!(std::fabs(v) < 2147483647.0))
            return "the taps make no calibration";
        c.a[i] = static_cast<int64_t>(v);
    }
    c.a[6] = static_cast<int64_t>(scale);
    c.xres = kScreenW;
    c.yres = kScreenH;
    // Each target must come back where it was drawn: a tap far from its
    // target (a slip, the wrong target) leaves the fit off at some point.
    constexpr int64_t max_miss = 20;
    for (int i = 0; i < 5; ++i) {
        int64_t x = 0, y = 0;
        c.apply(raw[i][0], raw[i][1], &x, &y);
        if (std::abs(x - screen[i][0]) > max_miss || std::abs(y - screen[i][1]) > max_miss)
            return "a tap far from its target";
    }
    *cal = c;
    return nullptr;
}
