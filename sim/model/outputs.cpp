// Timelines of the buzzer and the LEDs, read from the interposer's log.
#include "model/outputs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace boardsim {
namespace {

size_t checked_led(int n)
{
    if (n < 1 || n > 5)
        throw std::out_of_range("LED number must be 1 to 5");
    return static_cast<size_t>(n);
}

// A decimal field of text from at up to the next blank (or the end); moves at
// past it.
template <typename T>
std::optional<T> field(const std::string &text, size_t &at, char end)
{
    T v{};
    const char *first = text.data() + at, *last = text.data() + text.size();
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || p == first || (p != last && *p != end))
        return std::nullopt;
    at = static_cast<size_t>(p - text.data()) + (p != last ? 1 : 0);
    return v;
}

}  // namespace

std::optional<std::pair<size_t, Sample>> parse_output_record(const std::string &line)
{
    size_t at = 0;
    const auto sec = field<unsigned long long>(line, at, '.');
    const size_t nsec_at = at;
    const auto nsec = field<unsigned long>(line, at, ' ');
    if (!sec || !nsec || at - nsec_at != 10 || *nsec > 999'999'999)
        return std::nullopt;
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos)
        return std::nullopt;
    const std::string device = line.substr(at, blank - at);
    size_t slot = 0;
    if (device.size() == 4 && device.starts_with("led") && device[3] >= '1' && device[3] <= '5')
        slot = static_cast<size_t>(device[3] - '0');
    else if (device != "beep")
        return std::nullopt;
    at = blank + 1;
    const auto value = field<int>(line, at, ' ');
    if (!value || line.back() == ' ')
        return std::nullopt;
    Sample sample{static_cast<double>(*sec) * 1000.0 + static_cast<double>(*nsec) / 1e6, *value};
    if (at == line.size())
        return std::pair{slot, sample};
    constexpr std::string_view wait = "wait ";
    if (line.compare(at, wait.size(), wait) != 0)
        return std::nullopt;
    at += wait.size();
    const auto tid = field<long>(line, at, ' ');
    const auto waited = field<unsigned long long>(line, at, ' ');
    if (!tid || *tid <= 0 || !waited || at != line.size())
        return std::nullopt;
    sample.tid = *tid;
    sample.waited_ms = static_cast<double>(*waited) / 1e6;
    return std::pair{slot, sample};
}

OutputWatch::OutputWatch(const std::string &root) : log_(root + "/outputs.log")
{
    // The interposer appends to this very file (it opens it without
    // truncating), so the descriptor kept here sees every record.
    fd_ = ::open(log_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "create " + log_);
}

OutputWatch::~OutputWatch()
{
    ::close(fd_);
}

void OutputWatch::catch_up() const
{
    char buf[8192];
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, read_)) > 0;) {
        read_ += n;
        partial_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1)
        if (auto r = parse_output_record(partial_.substr(start, nl - start)))
            samples_[r->first].push_back(r->second);
    partial_.erase(0, start);
}

std::vector<Sample> OutputWatch::buzzer() const
{
    std::lock_guard lock(mutex_);
    catch_up();
    return samples_[0];
}

std::vector<Tone> OutputWatch::tones_of(const std::vector<Sample> &buzzer)
{
    std::vector<Tone> out;
    std::optional<Sample> on_since;
    for (const Sample &s : buzzer) {
        if (s.value != 0 && !on_since)
            on_since = s;
        else if (s.value == 0 && on_since) {
            out.push_back({*on_since, s, on_since->ms, s.ms});
            on_since.reset();
        }
    }
    return out;
}

std::vector<Tone> OutputWatch::tones() const
{
    return tones_of(buzzer());
}

std::optional<double> OutputWatch::last_tone_ms() const
{
    auto t = tones();
    return t.empty() ? std::nullopt : std::optional<double>(t.back().own_length());
}

std::vector<Sample> OutputWatch::led(int n) const
{
    const size_t slot = checked_led(n);
    std::lock_guard lock(mutex_);
    catch_up();
    return samples_[slot];
}

bool OutputWatch::led_on(int n) const
{
    auto s = led(n);
    return !s.empty() && s.back().value != 0;
}

}  // namespace boardsim
