// Scenario lines for what a person did at the window.
#include "window/recorder.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

namespace boardsim {

namespace {

// A word for the shell: as it is when it holds nothing the shell reads
// specially, else in single quotes.
std::string shell_word(const std::string &s)
{
    const bool plain = !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || std::strchr("/._-+=:,@%", c) != nullptr;
    });
    if (plain)
        return s;
    std::string quoted = "'";
    for (char c : s)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

Recorder::Recorder(std::ostream &out, const std::string &program, Clock::time_point start, const std::string &workdir)
      : out_(out), last_(start)
{
    out_ << "# recorded at the boardsim window from " << program << "\n"
         << "# replay: boardsim run --script FILE " << (workdir.empty() ? "" : "--workdir " + shell_word(workdir) + " ")
         << "-- " << shell_word(program) << "\n"
         << std::flush;
}

// Every command is preceded by the pause since the one before, in whole
// milliseconds; the remainder is carried over so long sessions do not drift.
// The pauses stay even beside the sync points: they are the person's own
// timing (how long a press was held, the gap between two taps), which the
// programs measure themselves.
void Recorder::command(const std::string &text, Clock::time_point at)
{
    if (ended_)
        return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at - last_);
    if (ms.count() > 0) {
        out_ << "sleep " << ms.count() << "\n";
        last_ += ms;
    }
    out_ << text << "\n" << std::flush;
}

void Recorder::press(int x, int y, Clock::time_point at)
{
    command("press " + std::to_string(x) + " " + std::to_string(y), at);
    touches_unread_ = true;
}

void Recorder::move(int x, int y, Clock::time_point at)
{
    command("move " + std::to_string(x) + " " + std::to_string(y), at);
    touches_unread_ = true;
}

void Recorder::release(Clock::time_point at)
{
    command("release", at);
    touches_unread_ = true;
}

void Recorder::wait_read(Clock::time_point at)
{
    if (!touches_unread_)
        return;
    command("wait-read", at);
    touches_unread_ = false;
}

void Recorder::ir(const std::array<uint8_t, 3> &code, Clock::time_point at)
{
    char text[16];
    std::snprintf(text, sizeof text, "ir %02X %02X %02X", code[0], code[1], code[2]);
    command(text, at);
}

void Recorder::expect_pixel(int x, int y, uint32_t rgb, Clock::time_point at)
{
    char text[48];
    std::snprintf(text, sizeof text, "expect-pixel %d %d 0x%06X", x, y, rgb & 0xFFFFFFu);
    command(text, at);
}

void Recorder::wait_line(const std::string &text, Clock::time_point at)
{
    if (!text.empty())
        command("wait-line " + text, at);
}

void Recorder::expect_exit(int code, Clock::time_point at)
{
    command("expect-exit " + std::to_string(code), at);
    ended_ = true;
}

void Recorder::finish(Clock::time_point at)
{
    command("stop", at);
    ended_ = true;
}

}  // namespace boardsim
