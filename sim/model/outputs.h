// The buzzer and the five LEDs as timelines: every write the program makes to
// their attributes, as the interposer logged it at the moment of the write
// (outputs.log under the root, CLOCK_MONOTONIC).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boardsim {

struct Sample {
    double ms;  // CLOCK_MONOTONIC in milliseconds
    int value;  // buzzer: the 4-byte int; LED: 1 for '1', 0 otherwise
    // The writing thread (0: not known) and the milliseconds it had spent
    // runnable but waiting for a processor by then.
    long tid = 0;
    double waited_ms = 0;
};

// The part of the time from a to b that the writer of both spent waiting for
// a processor; 0 when they were not written by one known thread.
inline double waited_between(const Sample &a, const Sample &b)
{
    return a.tid != 0 && a.tid == b.tid ? b.waited_ms - a.waited_ms : 0;
}

// A tone: from a write that switched the buzzer on to the next write of 0.
struct Tone {
    Sample start, end;
    double on, off;  // CLOCK_MONOTONIC in milliseconds
    // As the tone sounded.
    double length() const { return off - on; }
    // As the program timed it: the length less what the machine's load added
    // (a sleep that ends while every core is busy returns late).
    double own_length() const { return length() - waited_between(start, end); }
};

// The silence between two tones as the program timed it (see own_length).
inline double own_gap(const Tone &before, const Tone &after)
{
    return after.on - before.off - waited_between(before.end, after.start);
}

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
    // The last finished tone's length as the program timed it
    // (Tone::own_length); nullopt before the first.
    std::optional<double> last_tone_ms() const;
    // Every value written to LED n (1..5).
    std::vector<Sample> led(int n) const;
    // LED n's current state (false when never switched on).
    bool led_on(int n) const;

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
};

// One record of the log as the interposer writes it ("SECONDS.NANOSECONDS
// DEVICE VALUE", then "wait TID NANOSECONDS" where the writer's waits are
// known): the slot (0 buzzer, n LED n) and the sample; nullopt when the line
// is not a record.
std::optional<std::pair<size_t, Sample>> parse_output_record(const std::string &line);

}  // namespace boardsim
