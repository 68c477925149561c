// What the host (boardsim::VmBoard) and the guest agent share of their
// channels: the words of the control protocol, how its fields are written,
// and the one line reader both sides read every line-oriented channel with.
// Built into the static armhf agent too: the standard library and POSIX only.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace vm_wire {

// The virtio-serial ports, by the names QEMU gives them (the guest's init
// links each as /dev/port-NAME): the control channel and the program's
// standard output and error.
inline constexpr char kControlPort[] = "ctl";
inline constexpr char kOutPort[] = "out";
inline constexpr char kErrPort[] = "err";

// The control channel carries one message a line: a word, then its fields,
// one space between. Paths and arguments travel in hex ("-" for an empty
// one); MODE is octal, SIZE, SEQ and the record fields decimal; STAMP is the
// guest's CLOCK_MONOTONIC as SEC.NANOSECONDS (nine digits).
//
// The host sends:
//   hello               after restoring a saved state, to learn the agent is
//                       there; answered by "hello"
//   leds                once the board is up; answered by "ledN STAMP V" for
//                       each LED 1..5, with its state then
//   put PATH MODE SIZE  for the program and each file of its working folder,
//                       SIZE bytes following the line; the agent writes the
//                       file whole (making its folders) and answers only on
//                       failure, "error cannot write PATH" (PATH in clear)
//   env NAME=VALUE...   the settings the next program started by run gets
//                       besides PATH and HOME (each in hex; none: "env"
//                       alone); no answer
//   run DIR PROG ARG... starts PROG with ARG... in DIR (made when missing);
//                       answered by "started PID"
//   touch SEQ T C V...  input records (type, code, value) written to the
//                       panel at once; "read SEQ" follows once a read of the
//                       panel begun after them comes back empty (only where
//                       the guest's kprobes work); a later batch or idle mark
//                       replaces an unreported one. A failed write:
//                       "error touch write: ..."
//   idle SEQ N          no input: once the serial ports have received N
//                       bytes since the program started (the infrared bytes
//                       the host sent it), "read SEQ" follows as after a
//                       touch batch, once a read begun after that comes back
//                       empty, or once the program sleeps in poll in a sleep
//                       begun after that (either way it is back at its
//                       sources after acting on what it read before)
//   panel KIND N [MAX]  the touch panel replaced by one of KIND (single,
//                       mt-b, mt-a, mouse, pressure) at /dev/input/eventN,
//                       its axes 0..MAX (the board's 1023 when not given),
//                       power buttons filling the nodes below it; KIND none
//                       removes it (unplugged; N is then ignored). Answered
//                       by "panel N" once its node is there ("panel -" for
//                       none), or "error panel: ..."
//   stop                SIGTERM to the program, when one runs
//   get DIR             answered by "file PATH MODE SIZE" and SIZE bytes for
//                       every file under DIR that is new or changed since its
//                       put, "gone PATH" for every file put there that is no
//                       longer, then "end" (PATH relative to DIR)
// Any other line, or one with the wrong fields, is answered by
// "error unknown command: WORD".
//
// The agent sends unasked:
//   ready               once, when it has laid out the devices
//   reading             once a program started by run, when a read of the
//                       panel by it begins for the first time: it has the
//                       panel open (only where the guest's kprobes work)
//   beep STAMP V        for each value written to the buzzer
//   ledN STAMP V        for each value written to LED N (1..5), V 0 or 1
//   fbblank STAMP V     for each blank request the display's driver takes
//                       (FBIOBLANK's level, 0 unblanked)
//   exit STATUS         when the program ends (128 + the signal if killed)
inline constexpr char kHello[] = "hello";
inline constexpr char kLedStates[] = "leds";
inline constexpr char kPut[] = "put";
inline constexpr char kEnv[] = "env";
inline constexpr char kRun[] = "run";
inline constexpr char kTouch[] = "touch";
inline constexpr char kIdleMark[] = "idle";
inline constexpr char kPanel[] = "panel";
inline constexpr char kNoPanel[] = "none";
inline constexpr char kStop[] = "stop";
inline constexpr char kGet[] = "get";

inline constexpr char kReady[] = "ready";
inline constexpr char kStarted[] = "started";
inline constexpr char kTouchRead[] = "read";
inline constexpr char kPanelRead[] = "reading";
inline constexpr char kBeep[] = "beep";
inline constexpr char kLed[] = "led";  // followed by the LED's number
inline constexpr char kBlank[] = "fbblank";
inline constexpr char kExit[] = "exit";
inline constexpr char kError[] = "error";
inline constexpr char kFile[] = "file";
inline constexpr char kGone[] = "gone";
inline constexpr char kEnd[] = "end";

inline constexpr int kLedCount = 5;

// "ledN" for LED n.
inline std::string led_word(int n)
{
    return kLed + std::to_string(n);
}

// The LED a word names (1..kLedCount), or 0 when it names none.
inline int led_of_word(std::string_view word)
{
    const std::string_view led = kLed;
    if (word.size() != led.size() + 1 || !word.starts_with(led))
        return 0;
    const int n = word.back() - '0';
    return n >= 1 && n <= kLedCount ? n : 0;
}

// A message line without its newline: the word, then each field (numbers
// in decimal), one space between.
template <typename... Fields>
std::string message(std::string_view word, const Fields &...fields)
{
    std::string line(word);
    [[maybe_unused]] const auto add = [&line](const auto &field) {
        line += ' ';
        if constexpr (std::is_arithmetic_v<std::decay_t<decltype(field)>>)
            line += std::to_string(field);
        else
            line += field;
    };
    (add(fields), ...);
    return line;
}

inline std::string hex_encode(const std::string &s)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : s) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

inline std::string hex_decode(const std::string &s)
{
    std::string out;
    if (s == "-")
        return out;
    for (size_t i = 0; i + 1 < s.size(); i += 2)
        out += static_cast<char>(std::stoi(s.substr(i, 2), nullptr, 16));
    return out;
}

inline bool write_all(int fd, const void *data, size_t n)
{
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// A channel's bytes in, its lines out, as they come: a line may arrive over
// several reads and several lines in one. A line is whole at its newline;
// what follows the last newline waits for the rest. Counted bytes after a
// line (a file) are taken by count, newlines and all.
class LineReader {
public:
    // The longest line kept whole: beyond it a line comes out in pieces of
    // this length, so a peer that never sends a newline cannot make the
    // buffer grow without bound.
    static constexpr size_t kMaxLine = size_t{1} << 20;

    explicit LineReader(size_t max_line = kMaxLine) : max_line_(max_line) { }

    void feed(std::string_view bytes)
    {
        compact();
        in_.append(bytes);
    }

    // One read(2) of fd into the buffer; returns what read returned (0 at the
    // end of input, -1 with errno set).
    ssize_t fill(int fd)
    {
        char buf[65536];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            feed({buf, static_cast<size_t>(n)});
        return n;
    }

    // The next line, without its newline, once it is whole.
    std::optional<std::string> line()
    {
        // Looked for no further than a whole line can reach.
        const std::string_view ahead = std::string_view(in_).substr(head_, max_line_ + 1);
        if (const size_t nl = ahead.find('\n'); nl != std::string_view::npos) {
            std::string l(ahead.substr(0, nl));
            head_ += nl + 1;
            return l;
        }
        if (ahead.size() <= max_line_)
            return std::nullopt;
        std::string piece = in_.substr(head_, max_line_);
        head_ += max_line_;
        return piece;
    }

    // Exactly n bytes, once that many are here.
    std::optional<std::string> take(size_t n)
    {
        if (in_.size() - head_ < n)
            return std::nullopt;
        std::string bytes = in_.substr(head_, n);
        head_ += n;
        return bytes;
    }

    // How many bytes wait to be taken.
    size_t pending() const { return in_.size() - head_; }

private:
    void compact()
    {
        in_.erase(0, head_);
        head_ = 0;
    }

    size_t max_line_;
    std::string in_;
    size_t head_ = 0;  // where the bytes not yet taken begin
};

}  // namespace vm_wire
