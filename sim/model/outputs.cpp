// Timelines of the buzzer and LED attribute files.
#include "model/outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

namespace boardsim {
namespace {

double now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::string file_of(const std::string &root, size_t slot)
{
    if (slot == 0)
        return root + "/sys/kernel/tarn_ctrl/beep";
    return root + "/sys/class/leds/led" + std::to_string(slot) + "/brightness";
}

// The value a file holds now; nullopt when it cannot be read.
std::optional<int> read_value(const std::string &path, size_t slot)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    int word = 0;
    char c = 0;
    ssize_t n = slot == 0 ? pread(fd, &word, sizeof word, 0) : pread(fd, &c, 1, 0);
    ::close(fd);
    if (slot == 0)
        return n == static_cast<ssize_t>(sizeof word) ? std::optional<int>(word) : std::nullopt;
    return n == 1 ? std::optional<int>(c == '1') : std::nullopt;
}

size_t checked_led(int n)
{
    if (n < 1 || n > 5)
        throw std::out_of_range("LED number must be 1 to 5");
    return static_cast<size_t>(n);
}

}  // namespace

OutputWatch::OutputWatch(const std::string &root) : root_(root)
{
    watches_.fill(-1);
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0 || pipe2(wake_, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "inotify");
    for (size_t slot = 0; slot < watches_.size(); ++slot)
        watches_[slot] = inotify_add_watch(inotify_, file_of(root_, slot).c_str(), IN_MODIFY);
    // Its own thread: inotify merges identical unread events, so a watcher
    // that stalls longer than a tone would miss an on/off pair.
    thread_ = std::thread([this] { run(); });
}

OutputWatch::~OutputWatch()
{
    char c = 0;
    if (write(wake_[1], &c, 1) != 1) {
        // the pipe is empty and ours; this cannot fail short of a closed fd
    }
    thread_.join();
    ::close(inotify_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

void OutputWatch::run()
{
    alignas(inotify_event) char buf[4096];
    for (;;) {
        pollfd p[2] = {{inotify_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return;
        if (p[1].revents != 0)
            return;
        ssize_t n = read(inotify_, buf, sizeof buf);
        const double stamp = now_ms();
        for (ssize_t at = 0; at < n;) {
            const auto *ev = reinterpret_cast<const inotify_event *>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            for (size_t slot = 0; slot < watches_.size(); ++slot) {
                if (watches_[slot] != ev->wd)
                    continue;
                if (auto v = read_value(file_of(root_, slot), slot)) {
                    std::lock_guard lock(mutex_);
                    samples_[slot].push_back({stamp, *v});
                }
            }
        }
    }
}

std::vector<Sample> OutputWatch::buzzer() const
{
    std::lock_guard lock(mutex_);
    return samples_[0];
}

std::vector<double> OutputWatch::tones() const
{
    std::vector<double> out;
    std::optional<double> on_since;
    for (const Sample &s : buzzer()) {
        if (s.value != 0 && !on_since)
            on_since = s.ms;
        else if (s.value == 0 && on_since) {
            out.push_back(s.ms - *on_since);
            on_since.reset();
        }
    }
    return out;
}

std::optional<double> OutputWatch::last_tone_ms() const
{
    auto t = tones();
    return t.empty() ? std::nullopt : std::optional<double>(t.back());
}

std::vector<Sample> OutputWatch::led(int n) const
{
    std::lock_guard lock(mutex_);
    return samples_[checked_led(n)];
}

bool OutputWatch::led_on(int n) const
{
    auto s = led(n);
    return !s.empty() && s.back().value != 0;
}

}  // namespace boardsim
