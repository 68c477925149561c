// A program started on the simulated board: spawned under the interposer
// with the board's environment, its stdout and stderr collected line by line
// on reader threads, killed (with its process group) on destruction.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "model/board_words.h"
#include "model/wait.h"

namespace boardsim {

struct LaunchOptions {
    std::string root;  // BOARDSIM_ROOT for the program
    std::string workdir;  // empty: the current directory
    // Called on a reader thread for every complete line, before it is stored.
    std::function<void(Stream, const std::string &)> on_line;
    // "NAME=VALUE" more for the program, as the board's own variables are.
    std::vector<std::string> env = {};
};

class Program {
public:
    // Starts argv[0] (searched in PATH when it has no slash) with argv.
    // Throws std::system_error when the spawn fails.
    Program(const std::vector<std::string> &argv, const LaunchOptions &options);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

    pid_t pid() const { return pid_; }

    // Waits for a line equal to text after the last one matched on that
    // stream; on success the match becomes the new starting point.
    bool wait_line(Stream s, const std::string &text, Millis timeout);
    // Every line so far, and the last one (empty when none).
    std::vector<std::string> lines(Stream s) const;
    std::string last_line(Stream s) const;

    // Exit code, or 128 + signal number; nullopt while still running after
    // timeout. Given only once both streams are read to their end (or, when
    // something it left behind holds them open, a short while after the
    // exit), so that every line it wrote is in before its exit is known.
    std::optional<int> exit_status(Millis timeout);
    // Sends SIGTERM to the program.
    void stop();

private:
    struct Capture {
        int fd = -1;
        std::vector<std::string> lines;
        size_t next = 0;  // first line not yet passed by a match
        std::atomic<bool> ended{false};  // the reader has delivered its last line
        std::thread reader;
    };

    void read_lines(Stream s);
    Capture &capture(Stream s) { return s == Stream::out ? out_ : err_; }
    const Capture &capture(Stream s) const { return s == Stream::out ? out_ : err_; }

    pid_t pid_ = -1;
    std::optional<int> status_;
    std::chrono::steady_clock::time_point reaped_;
    std::function<void(Stream, const std::string &)> on_line_;
    mutable std::mutex mutex_;
    std::atomic<bool> stopping_{false};
    Capture out_, err_;
};

// The environment for a program on the board: LD_PRELOAD, BOARDSIM_ROOT and
// ASAN_OPTIONS set and the more given (or, with BOARDSIM_LAUNCHER, passed in
// QEMU_SET_ENV).
std::vector<std::string> board_environment(const std::string &root, const std::vector<std::string> &more = {});
// The interposer to preload: $BOARDSIM_LIBRARY, else the one built with the model.
std::string interposer_path();
// The words of $BOARDSIM_LAUNCHER (empty when unset).
std::vector<std::string> launcher_prefix();

}  // namespace boardsim
