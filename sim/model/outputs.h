// The buzzer and the five LEDs as timelines: a watcher thread stamps every
// write the program makes to their attribute files (inotify, CLOCK_MONOTONIC).
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace boardsim {

struct Sample {
    double ms;  // CLOCK_MONOTONIC in milliseconds
    int value;  // buzzer: the 4-byte int; LED: 1 for '1', 0 otherwise
};

class OutputWatch {
public:
    // Starts watching the buzzer and LED files under root; files missing now
    // are not watched.
    explicit OutputWatch(const std::string &root);
    ~OutputWatch();
    OutputWatch(const OutputWatch &) = delete;
    OutputWatch &operator=(const OutputWatch &) = delete;

    // Every value written to the buzzer, in order.
    std::vector<Sample> buzzer() const;
    // Lengths in ms of the finished tones (on followed by off), in order.
    std::vector<double> tones() const;
    // The last finished tone's length; nullopt before the first.
    std::optional<double> last_tone_ms() const;
    // Every value written to LED n (1..5).
    std::vector<Sample> led(int n) const;
    // LED n's current state (false when never switched on).
    bool led_on(int n) const;

private:
    void run();

    std::string root_;
    int inotify_ = -1;
    int wake_[2] = {-1, -1};
    // Watch descriptors: [0] the buzzer, [n] LED n.
    std::array<int, 6> watches_;
    std::array<std::vector<Sample>, 6> samples_;
    mutable std::mutex mutex_;
    std::thread thread_;
};

}  // namespace boardsim
