// Timelines of the buzzer and the LEDs, read from the interposer's log.
#include "model/outputs.h"

#include "interposer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace boardsim {
namespace {

// Turns the growing text log of device writes, sleeps and other records into timelines that can be
// queried while the log is still being written. The constructor empties the log and keeps one
// descriptor on it. Each query for a timeline takes mutex_, lets catch_up read what was appended
// since the last call, and returns a copy. catch_up offers every complete line to both parsers,
// whose accepted names do not overlap. Tones, LED states and display darkness are worked out from
// the copies, after the lock is released.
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
    // from_chars skips no blanks and takes no '+', nor a '-' for unsigned types, so a doubled
    // blank or stray sign fails the field.
    T v{};
    const char *first = text.data() + at, *last = text.data() + text.size();
    auto [p, ec] = std::from_chars(first, last, v);
    if (ec != std::errc() || p == first || (p != last && *p != end))
        return std::nullopt;
    // At the end of the text at becomes text.size(). A delimiter as last character gives the same
    // value, which is why parse_output_record refuses a trailing blank.
    at = static_cast<size_t>(p - text.data()) + (p != last ? 1 : 0);
    return v;
}

// "SECONDS.NANOSECONDS WHAT VALUE tid TID" of a kind parse_output_record
// does not take; nullopt for any other line.
std::optional<Note> parse_note(const std::string &line)
{
    std::istringstream in(line);
    double sec = 0;
    Note n;
    std::string tid;
    if (!(in >> sec >> n.what >> n.value >> tid >> n.tid) || tid != "tid")
        return std::nullopt;
    if (n.what == "beep" || n.what == "sleep" || (n.what.size() == 4 && n.what.starts_with("led")))
        return std::nullopt;
    n.ms = sec * 1000.0;
    return n;
}

}  // namespace

std::optional<OutputRecord> parse_output_record(const std::string &line)
{
    size_t at = 0;
    const auto sec = field<unsigned long long>(line, at, '.');
    const size_t nsec_at = at;
    const auto nsec = field<unsigned long>(line, at, ' ');
    // Nine digits and the blank make 10. A short fraction is refused, since "12.5 " would
    // otherwise count as 5 ns instead of half a second.
    if (!sec || !nsec || at - nsec_at != 10 || *nsec > 999'999'999)
        return std::nullopt;
    const size_t blank = line.find(' ', at);
    if (blank == std::string::npos)
        return std::nullopt;
    const std::string device = line.substr(at, blank - at);
    OutputRecord r{std::nullopt, Sample{static_cast<double>(*sec) * 1000.0 + static_cast<double>(*nsec) / 1e6, 0}};
    if (device.size() == 4 && device.starts_with("led") && device[3] >= '1' && device[3] <= '5')
        r.slot = static_cast<size_t>(device[3] - '0');
    else if (device == "beep")
        r.slot = 0;
    else if (device != "sleep")
        return std::nullopt;
    at = blank + 1;
    if (line.back() == ' ')
        return std::nullopt;
    if (r.slot) {
        const auto value = field<int>(line, at, ' ');
        if (!value)
            return std::nullopt;
        r.sample.value = *value;
    } else {
        const auto ns = field<long long>(line, at, ' ');
        if (!ns || *ns < 0)
            return std::nullopt;
        r.sleep_ns = *ns;
    }
    // A device record may end after its value; its tid then stays 0 and its slept_ns -1, both
    // meaning not known.
    if (at == line.size())
        return r.slot ? std::optional(r) : std::nullopt;  // a sleep names its thread
    constexpr std::string_view tid = "tid ";
    if (line.compare(at, tid.size(), tid) != 0)
        return std::nullopt;
    at += tid.size();
    const auto id = field<long>(line, at, ' ');
    if (!id || *id <= 0 || at != line.size())
        return std::nullopt;
    r.sample.tid = *id;
    return r;
}

OutputWatch::OutputWatch(const std::string &root) : log_(root + BOARDSIM_OUTPUTS_LOG)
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

// The caller must hold mutex_, as this changes the mutable state that const queries share.
void OutputWatch::catch_up() const
{
    char buf[8192];
    // pread takes its position from read_. End of file and an error both stop the loop, and the
    // next call resumes at the same byte.
    for (ssize_t n; (n = pread(fd_, buf, sizeof buf, read_)) > 0;) {
        read_ += n;
        partial_.append(buf, static_cast<size_t>(n));
    }
    size_t start = 0;
    for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
        const std::string line = partial_.substr(start, nl - start);
        if (auto note = parse_note(line))
            notes_.push_back(*note);
        if (auto r = parse_output_record(line)) {
            // Records come in the order they were made, so a thread's sleeps
            // so far are those read so far.
            long long &slept = slept_ns_[r->sample.tid];
            if (!r->slot) {
                slept += r->sleep_ns;
                sleeps_.push_back({r->sample.ms, r->sleep_ns, r->sample.tid});
                continue;
            }
            if (r->sample.tid != 0)
                r->sample.slept_ns = slept;
            samples_[*r->slot].push_back(r->sample);
        }
    }
    // An unfinished last line stays here until its newline arrives.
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
        // Only the first nonzero write starts a tone: 440 at 10 ms, 880 at 20 ms and 0 at 50 ms
        // give one tone of 40 ms. A tone still sounding at the end is left out.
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
    if (t.empty())
        return std::nullopt;
    return t.back().programmed().value_or(t.back().length());
}

std::vector<Sleep> OutputWatch::sleeps() const
{
    std::lock_guard lock(mutex_);
    catch_up();
    return sleeps_;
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

std::vector<Note> OutputWatch::notes() const
{
    std::lock_guard lock(mutex_);
    catch_up();
    return notes_;
}

bool OutputWatch::display_dark() const
{
    // Later records override earlier ones, whatever their kind. Zero means lit for the first three
    // names but dark for brightness.
    bool dark = false;
    for (const Note &n : notes()) {
        if (n.what == "bl_power" || n.what == "fbblank" || n.what == "dpms")
            dark = n.value != 0;
        else if (n.what == "brightness")
            dark = n.value == 0;
    }
    return dark;
}

}  // namespace boardsim
