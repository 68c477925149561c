// The buzzer and the five LEDs as timelines: every write the program makes to
// their attributes, as the interposer logged it at the moment of the write
// (outputs.log under the root, CLOCK_MONOTONIC), and every sleep it asked for
// in between, so that a tone is measured as the program timed it.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct Sample {
    double ms;  // CLOCK_MONOTONIC in milliseconds
    int value;  // buzzer: the 4-byte int; LED: 1 for '1', 0 otherwise
    // The writing thread (0: not known, as on the virtual board) and the
    // nanoseconds of sleep that thread had asked for before this write (-1:
    // not known).
    long tid = 0;
    long long slept_ns = -1;
};

// A sleep the program asked for, as the interposer logged it when it began.
struct Sleep {
    double ms;  // CLOCK_MONOTONIC in milliseconds
    long long ns;  // the length asked for
    long tid;
};

// The milliseconds of sleep the writer of a and b asked for between the two
// writes: what the program timed from one to the other, exactly. nullopt when
// they were not written by one known thread or the board records no sleeps.
inline std::optional<double> programmed_between(const Sample &a, const Sample &b)
{
    if (a.tid == 0 || a.tid != b.tid || a.slept_ns < 0 || b.slept_ns < 0)
        return std::nullopt;
    return static_cast<double>(b.slept_ns - a.slept_ns) / 1e6;
}

// Whether the wall clock bears out a stretch the program timed with sleeps:
// it lasted at least what was slept (less, and a sleep was cut short) and at
// most slack_ms more (more, and the program hung in between).
inline bool wall_agrees(double programmed_ms, double wall_ms, double slack_ms)
{
    return wall_ms >= programmed_ms - 1e-3 && wall_ms <= programmed_ms + slack_ms;
}

// The one check of a tone's or a gap's length, for every test: where the
// board recorded the program's sleeps (programmed_ms), they must add up to
// want_ms exactly and the wall clock must agree within slack_ms; without a
// record (the virtual board) the wall clock must be within tolerance_ms.
inline bool lasted(std::optional<double> programmed_ms, double wall_ms, double want_ms, double slack_ms,
                   double tolerance_ms)
{
    if (!programmed_ms)
        return wall_ms >= want_ms - tolerance_ms && wall_ms <= want_ms + tolerance_ms;
    return *programmed_ms > want_ms - 1e-6 && *programmed_ms < want_ms + 1e-6 &&
           wall_agrees(*programmed_ms, wall_ms, slack_ms);
}

// A tone: from a write that switched the buzzer on to the next write of 0.
struct Tone {
    Sample start, end;
    double on, off;  // CLOCK_MONOTONIC in milliseconds
    // As it sounded: wall time, which a busy machine stretches.
    double length() const { return off - on; }
    // As the program timed it: the sleeps it asked for while the buzzer was
    // on (nullopt where the board records no sleeps).
    std::optional<double> programmed() const { return programmed_between(start, end); }
};

// The silence between two tones, as it passed and as the program timed it.
inline double gap_length(const Tone &before, const Tone &after)
{
    return after.on - before.off;
}
inline std::optional<double> programmed_gap(const Tone &before, const Tone &after)
{
    return programmed_between(before.end, after.start);
}

// A record of another kind than a tone's, an LED's or a sleep's.
struct Note {
    double ms = 0;
    std::string what;
    long long value = 0;
    long tid = 0;
};

class OutputWatch {
public:
    // Starts an empty timeline for the board under root (the log of an
    // earlier run there is cleared).
    explicit OutputWatch(const std::string &root);
    ~OutputWatch();
    OutputWatch(const OutputWatch &) = delete;
    OutputWatch &operator=(const OutputWatch &) = delete;

    // Every value written to the buzzer, in order.
    std::vector<Sample> buzzer() const;
    // The finished tones, in order.
    std::vector<Tone> tones() const;
    // The last finished tone's length as the program timed it (its
    // programmed length, or its wall length where sleeps are not recorded);
    // nullopt before the first.
    std::optional<double> last_tone_ms() const;
    // Every sleep asked for by a process on the board, in order.
    std::vector<Sleep> sleeps() const;
    // Every value written to LED n (1..5).
    std::vector<Sample> led(int n) const;
    // LED n's current state (false when never switched on).
    bool led_on(int n) const;
    // Every other record, in order: the backlight's writes (bl_power,
    // brightness), the blank requests (fbblank, DRM's dpms) and the waits (wait, the
    // timeout asked for), with their threads.
    std::vector<Note> notes() const;
    // Whether the display is dark as the last backlight or blank record left
    // it (lit before any).
    bool display_dark() const;

    // The tones of a buzzer timeline.
    static std::vector<Tone> tones_of(const std::vector<Sample> &buzzer);

private:
    // Takes in whatever the log gained since the last call.
    void catch_up() const;

    std::string log_;
    int fd_ = -1;  // the log, read from where the last call stopped
    mutable std::mutex mutex_;
    mutable long long read_ = 0;  // bytes of the log taken in
    mutable std::string partial_;  // a record not yet complete
    // [0] the buzzer, [n] LED n.
    mutable std::array<std::vector<Sample>, 6> samples_;
    mutable std::vector<Sleep> sleeps_;
    mutable std::vector<Note> notes_;
    mutable std::map<long, long long> slept_ns_;  // by thread, so far
};

// One record of the log: a device write (slot 0 the buzzer, n LED n) or a
// sleep (no slot).
struct OutputRecord {
    std::optional<size_t> slot;
    Sample sample;  // a sleep's stamp and thread are here too
    long long sleep_ns = 0;
};

// A line of the log as the interposer writes it ("SECONDS.NANOSECONDS
// DEVICE VALUE tid TID" or "SECONDS.NANOSECONDS sleep NS tid TID"; the
// virtual board's device records end after VALUE); nullopt when it is not a
// record. The sample's slept_ns is left for the reader of the whole log.
std::optional<OutputRecord> parse_output_record(const std::string &line);

}  // namespace boardsim
