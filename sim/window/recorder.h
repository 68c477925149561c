// Turns a session at the window into a scenario: touches and remote keys
// with the pauses between them, the points where the program had read the
// touches, and expectations asked for by hand, so that boardsim run --script
// replays it headless as a regression test.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

namespace boardsim {

class Recorder {
public:
    using Clock = std::chrono::steady_clock;

    // Writes to out from start on (the program's start): a header naming the
    // program and how to replay the session (in workdir, where one was
    // given: the program's pictures and codes are there), then one command
    // a line, flushed as it is written.
    Recorder(std::ostream &out, const std::string &program, Clock::time_point start, const std::string &workdir = {});

    void press(int x, int y, Clock::time_point at);
    void move(int x, int y, Clock::time_point at);
    void release(Clock::time_point at);
    // Whether touches were recorded since the last wait-read.
    bool touches_unread() const { return touches_unread_; }
    // The program had read every touch recorded so far and found its queue
    // empty before what comes next: the replay waits for that too, however
    // long it takes there (wait-read). Nothing when no touch came since.
    void wait_read(Clock::time_point at);
    void ir(const std::array<uint8_t, 3> &code, Clock::time_point at);
    // The screen shows rgb (low 24 bits) at (x, y).
    void expect_pixel(int x, int y, uint32_t rgb, Clock::time_point at);
    // The program prints text; an empty text is not recorded.
    void wait_line(const std::string &text, Clock::time_point at);
    // The program ended with code; the script then ends without a stop.
    void expect_exit(int code, Clock::time_point at);
    // Ends the script (a stop while the program still runs); once.
    void finish(Clock::time_point at);

private:
    void command(const std::string &text, Clock::time_point at);

    std::ostream &out_;
    Clock::time_point last_;
    bool ended_ = false;
    bool touches_unread_ = false;
};

}  // namespace boardsim
