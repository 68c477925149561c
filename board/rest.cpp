// A board that can rest: the idle wait, in which a loop with nothing to read
// sleeps in poll on its sources instead of asking them again at once, and the
// screen blank, which darkens the display after idle minutes and lets the
// touch or key that wakes it do nothing else. Both are off by default, and
// then cost a loop one test of a flag and no system call.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "device.h"
#include "fb_backend.h"
#include "rest.h"
#include "settings.h"

namespace {

constexpr const char *kBacklightDir = "/sys/class/backlight";
// bl_power takes the framebuffer's blank levels: 0 on, 4 powered down.
constexpr const char *kBlPowerOn = "0";
constexpr const char *kBlPowerOff = "4";

enum class Display { lit, dark, waking };

// The blank's state: the display, the last touch or key, and the backlight.
struct Rest {
    Display display = Display::lit;
    int64_t last_ms = -1;  // CLOCK_MONOTONIC; -1 until the first question
    bool looked = false;  // the backlight was looked for
    Backlight backlight;
    std::string brightness_before;  // what a brightness backlight showed lit
};
Rest g_rest;

int64_t now_ms()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

bool blanking()
{
    return board_blank_minutes() > 0;
}

void note_activity()
{
    g_rest.last_ms = now_ms();
}

bool exists(const std::string &path)
{
    return access(path.c_str(), F_OK) == 0;
}

// The first backlight by name with bl_power, else the first with
// brightness; none when the class is empty or missing.
Backlight find_backlight()
{
    std::vector<std::string> names;
    if (DIR *dir = opendir(kBacklightDir); dir != nullptr) {
        while (const dirent *e = readdir(dir))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(dir);
    }
    std::sort(names.begin(), names.end());
    Backlight found;
    for (const char *attribute : {"bl_power", "brightness"}) {
        for (const std::string &name : names) {
            const std::string path = std::string(kBacklightDir) + "/" + name + "/" + attribute;
            if (!exists(path))
                continue;
            std::snprintf(found.path, sizeof found.path, "%s", path.c_str());
            found.bl_power = std::string_view(attribute) == "bl_power";
            return found;
        }
    }
    return found;
}

bool write_text(const char *path, const std::string &text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

std::string read_text(const char *path)
{
    std::string text;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buf[32];
    const ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n > 0)
        text.assign(buf, static_cast<size_t>(n));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// Darkens or lights the display: its backlight where sysfs has one, else
// the display device's own blank.
void set_dark(bool dark)
{
    Rest &r = g_rest;
    if (!r.looked) {
        r.backlight = find_backlight();
        r.looked = true;
    }
    const char *path = r.backlight.path;
    bool done = false;
    if (path[0] != '\0' && r.backlight.bl_power) {
        done = write_text(path, dark ? kBlPowerOff : kBlPowerOn);
    } else if (path[0] != '\0') {
        // brightness has no "off" of its own: 0, and back to what it showed
        // (its maximum when it would not say).
        if (dark) {
            r.brightness_before = read_text(path);
            if (r.brightness_before.empty() || r.brightness_before == "0") {
                std::string max = path;
                max.replace(max.rfind('/') + 1, std::string::npos, "max_brightness");
                r.brightness_before = read_text(max.c_str());
            }
        }
        done = !r.brightness_before.empty() && write_text(path, dark ? std::string("0") : r.brightness_before);
    }
    if (!done)
        fb_blank_display(dark);
    r.display = dark ? Display::dark : Display::lit;
}

// How long the wait may last for the blank: until it is due; -1 when nothing
// is due (no blank, the display dark already, or darkened by this call).
int blank_wait_ms()
{
    Rest &r = g_rest;
    if (!blanking() || r.display != Display::lit)
        return -1;
    const int64_t now = now_ms();
    if (r.last_ms < 0)
        r.last_ms = now;
    const int64_t left = r.last_ms + int64_t{board_blank_minutes()} * 60'000 - now;
    if (left > 0)
        return static_cast<int>(left);
    set_dark(true);
    return -1;
}

// A descriptor that reports a hang-up or an error (a serial port whose line
// went away) would end every wait at once, and the loop would spin: it
// is left out of the waits while it is still the file that hung up.
struct Hung {
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};
std::array<Hung, 4> g_hung;

bool hung(int fd)
{
    for (Hung &h : g_hung) {
        if (h.fd != fd)
            continue;
        struct stat st { };
        if (fstat(fd, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino)
            return true;
        h = {};  // closed since, or another file under its number
    }
    return false;
}

void note_hung(const pollfd &p)
{
    struct stat st { };
    // Whatever it still holds (a hung-up line reads as at its end) the loop
    // reads on its next pass: no wait needs to end for it.
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 || fstat(p.fd, &st) != 0)
        return;
    const auto free = std::find_if(g_hung.begin(), g_hung.end(), [](const Hung &h) { return h.fd == -1; });
    if (free != g_hung.end())
        *free = {p.fd, st.st_dev, st.st_ino};
}

}  // namespace

void rest_begin()
{
    if (blanking())
        note_activity();
}

bool rest_touch_swallows(bool pressed)
{
    if (!blanking())
        return false;
    Rest &r = g_rest;
    switch (r.display) {
    case Display::lit:
        note_activity();
        return false;
    case Display::dark:
        set_dark(false);
        // A lift alone (its press came before the dark) ends the waking at once.
        r.display = pressed ? Display::waking : Display::lit;
        note_activity();
        return true;
    case Display::waking:
        if (!pressed)
            r.display = Display::lit;
        note_activity();
        return true;
    }
    return false;
}

bool board_key_wakes()
{
    if (!blanking())
        return false;
    const bool woke = g_rest.display == Display::dark;
    if (woke)
        set_dark(false);
    note_activity();
    return woke;
}

void board_idle(std::initializer_list<int> fds, int timeout_ms)
{
    const bool wait = board_idle_wait();
    if (!wait && !blanking())
        return;
    const int blank_ms = blank_wait_ms();
    if (!wait || ts_buffered())
        return;
    int limit = timeout_ms;
    if (blank_ms >= 0)
        limit = limit < 0 ? blank_ms : std::min(limit, blank_ms);
    std::array<pollfd, 8> set{};
    size_t n = 0;
    const int touch = ts_wait_fd();
    if (touch >= 0)
        set[n++] = {touch, POLLIN, 0};
    const size_t others = n;
    for (const int fd : fds)
        if (fd >= 0 && n < set.size() && !hung(fd))
            set[n++] = {fd, POLLIN, 0};
    if (poll(set.data(), n, limit) <= 0)
        return;
    // The panel's own hang-up is the touch module's (an unplug): it is read.
    for (size_t i = others; i < n; ++i)
        note_hung(set[i]);
}

int board_backlight(Backlight *found)
{
    *found = find_backlight();
    return found->path[0] != '\0' ? 0 : -1;
}
