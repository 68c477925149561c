// Parsing and running scenario commands against a board.
#include "model/scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "model/scratch_dir.h"
#include "model/screen_check.h"
#include "model/whole_file.h"

namespace boardsim {
namespace {

// A command's argument as a number: decimal, or hex with 0x.
long number(const std::string &s)
{
    size_t used = 0;
    long v = std::stol(s, &used, 0);
    if (used != s.size())
        throw std::invalid_argument("not a number: " + s);
    return v;
}

int coord(const std::string &s)
{
    return static_cast<int>(number(s));
}

// A byte written in hex, with or without 0x.
uint8_t hex_byte(const std::string &s)
{
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 16);
    if (used != s.size() || v > 0xFF)
        throw std::invalid_argument("not a hex byte: " + s);
    return static_cast<uint8_t>(v);
}

std::vector<uint8_t> hex_bytes(const std::vector<std::string> &args)
{
    std::vector<uint8_t> bytes;
    for (const auto &a : args)
        bytes.push_back(hex_byte(a));
    return bytes;
}

// The one argument of sleep, timeout and tolerance.
Millis millis(const std::string &word, const std::string &arg)
{
    const Millis ms(number(arg));
    if (ms.count() < 0)
        throw std::invalid_argument("usage: " + word + " MS, not negative");
    return ms;
}

std::string hex(uint32_t v, int digits)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*X", digits, v);
    return buf;
}

std::string quoted_last(const ScenarioBoard &b, Stream s)
{
    auto lines = b.output_lines(s);
    const char *name = s == Stream::out ? "stdout" : "stderr";
    if (lines.empty())
        return std::string("no ") + name + " line";
    return std::string("last ") + name + " line \"" + lines.back() + "\"";
}

std::string frames_text(const std::vector<TxFrame> &frames)
{
    if (frames.empty())
        return "no transmit frame";
    std::string out = "transmit frames:";
    for (const TxFrame &f : frames)
        out += " A1F1" + hex(f.code[0], 2) + hex(f.code[1], 2) + hex(f.code[2], 2);
    return out;
}

// A stretch of time on the buzzer (a tone or the silence between two) as it
// passed on the wall clock and as the program timed it: the sleeps it asked
// for meanwhile, where the board records them.
struct Span {
    double wall;
    std::optional<double> asked;

    // Its length as the program meant it.
    double meant() const { return asked.value_or(wall); }
    // A recorded length is exact, so the wall clock only has to agree
    // loosely, within the wait limit.
    bool sounded_as_asked(Millis limit) const
    {
        return !asked || wall_agrees(*asked, wall, static_cast<double>(limit.count()));
    }
};

Span tone_span(const Tone &t)
{
    return {t.length(), t.programmed()};
}

Span gap_span(const Tone &before, const Tone &after)
{
    return {gap_length(before, after), programmed_gap(before, after)};
}

// Milliseconds as a scenario writes them: whole where they are, else to the
// microsecond.
std::string ms_text(double ms)
{
    char buf[32];
    if (std::abs(ms - std::round(ms)) < 1e-6)
        std::snprintf(buf, sizeof buf, "%.0f", ms);
    else
        std::snprintf(buf, sizeof buf, "%.3f", ms);
    return buf;
}

std::string span_text(const Span &s, Millis limit)
{
    std::string text = ms_text(s.meant());
    if (!s.sounded_as_asked(limit))
        text += " sounded as " + ms_text(std::round(s.wall));
    return text;
}

// No pixel of the screen changes for the time: screenshots, taken one after
// another over it, are all the first one (a blinking cursor or a console line
// would change one). On the virtual board each screenshot is itself a settled
// screen.
std::optional<std::string> screen_still(ScenarioBoard &b, Millis time)
{
    const ScratchDir dir("boardsim-still");
    const std::filesystem::path first = dir.path() / "first.png", next = dir.path() / "next.png";
    b.screenshot(first.string());
    const std::string want = read_whole(first);
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        b.screenshot(next.string());
        const auto elapsed = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start);
        if (read_whole(next) != want)
            return "the screen changed within " + std::to_string(elapsed.count()) + " ms of the first screenshot";
        if (elapsed >= time)
            return std::nullopt;
    }
}

// expect-lines N [TEXT]: exactly N lines of the stream so far begin with TEXT
// (everything after the one space after N, so leading blanks count), or N
// lines in all without it. A count only grows: it is waited for up to the
// limit, and one past it fails at once.
std::optional<std::string> count_lines(const ScenarioBoard &b, Stream s, const std::string &rest, Millis limit)
{
    const size_t space = rest.find(' ');
    const long want = number(rest.substr(0, space));
    const std::string prefix = space == std::string::npos ? std::string() : rest.substr(space + 1);
    if (want < 0)
        throw std::invalid_argument(std::string("usage: ") +
                                    (s == Stream::out ? "expect-lines" : "expect-stderr-lines") + " N [TEXT]");
    long seen = 0;
    wait_for(
        [&] {
            const auto lines = b.output_lines(s);
            seen =
                std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.starts_with(prefix); });
            return seen >= want;
        },
        limit);
    if (seen == want)
        return std::nullopt;
    const std::string which = prefix.empty() ? "lines" : "lines beginning with \"" + prefix + "\"";
    return which + " on " + (s == Stream::out ? "stdout" : "stderr") + ": " + std::to_string(seen);
}

}  // namespace

std::optional<std::string> Scenario::execute(const std::string &raw)
{
    std::string line = raw;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#')
        return std::nullopt;
    line.erase(0, first);
    const size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    // The text of wait-line is everything after the one space that follows
    // the word, so leading blanks of a program's line can be matched.
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    std::vector<std::string> args;
    std::istringstream words(rest);
    for (std::string w; words >> w && w[0] != '#';)
        args.push_back(w);
    try {
        return dispatch(Call{word, args, rest});
    } catch (const std::exception &e) {
        return std::string(e.what());
    }
}

const std::vector<Scenario::Command> &Scenario::commands()
{
    constexpr size_t any = SIZE_MAX;
    using R = std::optional<std::string>;
    static const std::vector<Command> table = {
        {"tap", "tap X Y", 2, 2,
         [](Scenario &s, const Call &c) {
             s.mark_sleeps();
             s.board_.tap(coord(c.args[0]), coord(c.args[1]));
             return R();
         }},
        {"press", "press X Y", 2, 2,
         [](Scenario &s, const Call &c) {
             s.mark_sleeps();
             s.board_.press(coord(c.args[0]), coord(c.args[1]));
             return R();
         }},
        {"move", "move X Y", 2, 2,
         [](Scenario &s, const Call &c) {
             s.mark_sleeps();
             s.board_.move(coord(c.args[0]), coord(c.args[1]));
             return R();
         }},
        {"release", "release", 0, 0,
         [](Scenario &s, const Call &) {
             s.mark_sleeps();
             s.board_.release();
             return R();
         }},
        {"swipe", "swipe X1 Y1 X2 Y2 [STEPS]", 4, 5,
         [](Scenario &s, const Call &c) {
             const auto &a = c.args;
             s.mark_sleeps();
             s.board_.swipe(coord(a[0]), coord(a[1]), coord(a[2]), coord(a[3]), a.size() > 4 ? coord(a[4]) : 10);
             return R();
         }},
        {"event", "event TYPE CODE VALUE", 3, 3,
         [](Scenario &s, const Call &c) {
             s.mark_sleeps();
             s.board_.event(static_cast<uint16_t>(number(c.args[0])), static_cast<uint16_t>(number(c.args[1])),
                            static_cast<int32_t>(number(c.args[2])));
             return R();
         }},
        {"hold", "hold ts_read|get_touch_dir", 1, 1,
         [](Scenario &s, const Call &c) {
             for (Reader r : {Reader::ts_read, Reader::get_touch_dir})
                 if (c.args[0] == reader_name(r)) {
                     s.board_.hold(r);
                     return R();
                 }
             throw std::invalid_argument("usage: hold ts_read|get_touch_dir");
         }},
        {"unplug", "unplug", 0, 0,
         [](Scenario &s, const Call &) {
             s.board_.unplug();
             return R();
         }},
        {"replug", "replug N", 1, 1,
         [](Scenario &s, const Call &c) {
             s.board_.replug(static_cast<int>(number(c.args[0])));
             return R();
         }},
        {"pass-time", "pass-time MS", 1, 1,
         [](Scenario &s, const Call &c) {
             s.board_.pass_time(millis(c.word, c.args[0]));
             return R();
         }},
        {"backlight", "backlight bl_power|brightness|none", 1, 1,
         [](Scenario &s, const Call &c) {
             s.board_.set_backlight(c.args[0]);
             return R();
         }},
        {"order", "order touch-first|coords-first", 1, 1,
         [](Scenario &s, const Call &c) {
             if (c.args[0] != "touch-first" && c.args[0] != "coords-first")
                 throw std::invalid_argument("usage: order touch-first|coords-first");
             s.board_.set_touch_first(c.args[0] == "touch-first");
             return R();
         }},
        {"ir", "ir B0 B1 B2", 3, 3,
         [](Scenario &s, const Call &c) {
             s.mark_sleeps();
             s.board_.ir_bytes(hex_bytes(c.args));
             return R();
         }},
        {"irbytes", "irbytes B...", 0, any,
         [](Scenario &s, const Call &c) {
             s.mark_sleeps();
             s.board_.ir_bytes(hex_bytes(c.args));
             return R();
         }},
        // A fixed pause is for a person watching a replay; a test waits for
        // a line, a read, a pixel or a record instead.
        {"sleep", "sleep MS", 1, 1,
         [](Scenario &, const Call &c) {
             std::this_thread::sleep_for(millis(c.word, c.args[0]));
             return R();
         }},
        {"timeout", "timeout MS", 1, 1,
         [](Scenario &s, const Call &c) {
             s.limit_ = millis(c.word, c.args[0]);
             return R();
         }},
        {"tolerance", "tolerance MS", 1, 1,
         [](Scenario &s, const Call &c) {
             s.tolerance_ms_ = static_cast<double>(millis(c.word, c.args[0]).count());
             return R();
         }},
        {"wait-line", "wait-line TEXT", 0, any,
         [](Scenario &s, const Call &c) {
             return s.board_.wait_output(Stream::out, c.rest, s.limit_) ? R() : R(quoted_last(s.board_, Stream::out));
         }},
        {"wait-stderr", "wait-stderr TEXT", 0, any,
         [](Scenario &s, const Call &c) {
             return s.board_.wait_output(Stream::err, c.rest, s.limit_) ? R() : R(quoted_last(s.board_, Stream::err));
         }},
        {"expect-lines", "expect-lines N [TEXT]", 1, any,
         [](Scenario &s, const Call &c) { return count_lines(s.board_, Stream::out, c.rest, s.limit_); }},
        {"expect-stderr-lines", "expect-stderr-lines N [TEXT]", 1, any,
         [](Scenario &s, const Call &c) { return count_lines(s.board_, Stream::err, c.rest, s.limit_); }},
        {"wait-read", "wait-read", 0, 0,
         [](Scenario &s, const Call &) {
             return s.board_.wait_touch_read(s.limit_) ? R() : R("the program has not read every touch");
         }},
        {"expect-pixel", "expect-pixel X Y 0xRRGGBB", 3, 3,
         [](Scenario &s, const Call &c) {
             const int x = coord(c.args[0]), y = coord(c.args[1]);
             const auto rgb = static_cast<uint32_t>(number(c.args[2]));
             s.probes_.push_back({x, y, rgb & 0xFFFFFF});
             if (s.board_.wait_pixel(x, y, rgb, s.limit_))
                 return R();
             return R("pixel is 0x" + hex(s.board_.pixel(x, y) & 0xFFFFFF, 6));
         }},
        {"expect-tx", "expect-tx B0 B1 B2", 3, 3, [](Scenario &s, const Call &c) { return s.expect_tx(c.args); }},
        {"expect-led", "expect-led N on|off", 2, 2,
         [](Scenario &s, const Call &c) {
             const int n = coord(c.args[0]);
             if (c.args[1] != "on" && c.args[1] != "off")
                 throw std::invalid_argument("usage: expect-led N on|off");
             const bool on = c.args[1] == "on";
             if (wait_for([&] { return s.board_.outputs().led_on(n) == on; }, s.limit_))
                 return R();
             return R("LED " + c.args[0] + " is " + (on ? "off" : "on"));
         }},
        {"expect-display", "expect-display dark|lit", 1, 1,
         [](Scenario &s, const Call &c) {
             if (c.args[0] != "dark" && c.args[0] != "lit")
                 throw std::invalid_argument("usage: expect-display dark|lit");
             const bool dark = c.args[0] == "dark";
             if (wait_for([&] { return s.board_.display_is(dark); }, s.limit_))
                 return R();
             return R(std::string("the display is ") + (dark ? "lit" : "dark"));
         }},
        {"expect-tone", "expect-tone MIN_MS MAX_MS", 2, 2,
         [](Scenario &s, const Call &c) {
             return s.expect_tone(static_cast<double>(number(c.args[0])), static_cast<double>(number(c.args[1])));
         }},
        // Its arguments are checked by their own rule (gaps between tones).
        {"expect-tones", "expect-tones MS [(GAP_MS)] MS ...", 0, any,
         [](Scenario &s, const Call &c) { return s.expect_tones(c.args); }},
        {"expect-sleeps", "expect-sleeps MS[*] ...", 1, any,
         [](Scenario &s, const Call &c) { return s.expect_sleeps(c.args); }},
        {"expect-count", "expect-count N tones|tx-bytes", 2, 2,
         [](Scenario &s, const Call &c) { return s.expect_count(c); }},
        {"expect-exit", "expect-exit CODE", 1, 1,
         [](Scenario &s, const Call &c) {
             auto st = s.board_.exit_status(s.limit_);
             if (st && *st == coord(c.args[0]))
                 return R();
             return R(st ? "exited with " + std::to_string(*st) : "still running");
         }},
        {"shot", "shot FILE.png", 1, 1,
         [](Scenario &s, const Call &c) {
             s.board_.screenshot(c.args[0]);
             return R();
         }},
        {"expect-screen", "expect-screen NAME.png", 1, 1,
         [](Scenario &s, const Call &c) { return s.expect_screen(c.args[0]); }},
        {"expect-still", "expect-still MS", 1, 1,
         [](Scenario &s, const Call &c) { return screen_still(s.board_, Millis(number(c.args[0]))); }},
        {"stop", "stop", 0, 0, [](Scenario &s, const Call &) { return s.end(); }},
        {"quit", "quit", 0, 0, [](Scenario &s, const Call &) { return s.end(); }},
    };
    return table;
}

std::vector<std::string> Scenario::usages()
{
    std::vector<std::string> out;
    for (const Command &c : commands())
        out.emplace_back(c.usage);
    return out;
}

std::optional<std::string> Scenario::dispatch(const Call &call)
{
    const auto &table = commands();
    const auto it = std::find_if(table.begin(), table.end(), [&](const Command &c) { return call.word == c.word; });
    if (it == table.end())
        throw std::invalid_argument("unknown command: " + call.word);
    if (call.args.size() < it->min_args || call.args.size() > it->max_args)
        throw std::invalid_argument(std::string("usage: ") + it->usage);
    // Only a run of expect-pixel lines leads up to an expect-screen.
    if (call.word != "expect-pixel" && call.word != "expect-screen")
        probes_.clear();
    return it->run(*this, call);
}

std::optional<std::string> Scenario::end()
{
    if (board_.started())
        board_.stop();
    ended_ = true;
    return std::nullopt;
}

// expect-screen NAME.png: the whole visible page is the picture NAME, in a
// still picture that the expect-pixel lines right above hold in.
std::optional<std::string> Scenario::expect_screen(const std::string &name)
{
    if (!name.ends_with(".png"))
        throw std::invalid_argument("usage: expect-screen NAME.png");
    ScreenOptions options = screens_;
    if (line_ > 0)
        options.stem += (options.stem.empty() ? "" : "-") + std::to_string(line_);
    const std::vector<Probe> probes = std::exchange(probes_, {});
    return check_screen([&](const std::vector<Probe> &p) { return board_.still_screen(p, limit_); }, limit_, options,
                        name, probes);
}

std::optional<std::string> Scenario::expect_tx(const std::vector<std::string> &args)
{
    const std::array<uint8_t, 3> want = {hex_byte(args[0]), hex_byte(args[1]), hex_byte(args[2])};
    std::vector<TxFrame> frames;
    const bool ok = wait_for(
        [&] {
            frames = split_tx_frames(board_.tx_bytes());
            for (size_t i = tx_next_; i < frames.size(); ++i)
                if (frames[i].code == want) {
                    tx_next_ = i + 1;
                    return true;
                }
            return false;
        },
        limit_);
    return ok ? std::nullopt : std::optional<std::string>(frames_text(frames));
}

// expect-tone LO HI: the last finished tone lasted LO to HI ms as programmed.
std::optional<std::string> Scenario::expect_tone(double lo, double hi)
{
    std::optional<Span> last;
    auto in_range = [&] {
        const auto tones = board_.outputs().tones();
        if (tones.empty())
            return false;
        last = tone_span(tones.back());
        return last->meant() >= lo && last->meant() <= hi && last->sounded_as_asked(limit_);
    };
    if (wait_for(in_range, limit_))
        return std::nullopt;
    return last ? "last tone lasted " + span_text(*last, limit_) + " ms" : "no tone finished";
}

// expect-tones 80 (40) 80 200: the latest tones, all newer than the last
// match, have these lengths, and a gap written in parentheses separates the
// two tones beside it. Where the board records the program's sleeps, a length
// is what the program asked for, exactly; elsewhere the wall clock's, within
// the tolerance.
std::optional<std::string> Scenario::expect_tones(const std::vector<std::string> &args)
{
    constexpr const char *usage = "usage: expect-tones MS [(GAP_MS)] MS ...";
    std::vector<double> lengths;
    std::vector<std::optional<double>> gaps;  // gaps[i]: before tone i
    for (const std::string &a : args) {
        const bool gap = a.size() > 2 && a.front() == '(' && a.back() == ')';
        const long ms = number(gap ? a.substr(1, a.size() - 2) : a);
        if (ms < 0 || (gap && (lengths.empty() || gaps.size() > lengths.size())))
            throw std::invalid_argument(usage);
        if (gap) {
            gaps.push_back(static_cast<double>(ms));
            continue;
        }
        if (gaps.size() < lengths.size() + 1)
            gaps.push_back(std::nullopt);
        lengths.push_back(static_cast<double>(ms));
    }
    if (lengths.empty() || gaps.size() != lengths.size())
        throw std::invalid_argument(usage);

    const auto lasted = [&](const Span &s, double want) {
        return boardsim::lasted(s.asked, s.wall, want, static_cast<double>(limit_.count()), tolerance_ms_);
    };
    std::vector<Tone> tones;
    const bool ok = wait_for(
        [&] {
            tones = board_.outputs().tones();
            const size_t n = lengths.size();
            if (tones.size() < tones_next_ + n)
                return false;
            const size_t first = tones.size() - n;
            for (size_t i = 0; i < n; ++i) {
                if (!lasted(tone_span(tones[first + i]), lengths[i]))
                    return false;
                if (gaps[i] && !lasted(gap_span(tones[first + i - 1], tones[first + i]), *gaps[i]))
                    return false;
            }
            tones_next_ = tones.size();
            return true;
        },
        limit_);
    if (ok)
        return std::nullopt;
    if (tones.size() <= tones_next_)
        return std::string("no tone finished since the last match");
    // What came since the last match, the latest few, gaps in parentheses.
    const size_t from = std::max(tones_next_, tones.size() - std::min(tones.size(), lengths.size() + 2));
    std::string seen = "tones";
    for (size_t i = from; i < tones.size(); ++i) {
        if (i > from)
            seen += " (" + span_text(gap_span(tones[i - 1], tones[i]), limit_) + ")";
        seen += " " + span_text(tone_span(tones[i]), limit_);
    }
    return seen + " ms";
}

// expect-count 4 tones: exactly so many finished tones, or bytes sent to the
// module, since the start (lines are expect-lines'). It waits for that many
// and fails on more: where the other matchers pass over anything between,
// this one, written after what comes last, sees an extra one before it.
std::optional<std::string> Scenario::expect_count(const Call &c)
{
    constexpr const char *usage = "usage: expect-count N tones|tx-bytes";
    const long want = number(c.args[0]);
    const std::string &kind = c.args[1];
    if ((kind != "tones" && kind != "tx-bytes") || want < 0)
        throw std::invalid_argument(usage);
    const auto count = [&] { return kind == "tones" ? board_.outputs().tones().size() : board_.tx_bytes().size(); };
    size_t seen = 0;
    wait_for([&] { return (seen = count()) >= static_cast<size_t>(want); }, limit_);
    if (seen == static_cast<size_t>(want))
        return std::nullopt;
    return std::to_string(seen) + " so far";
}

void Scenario::mark_sleeps()
{
    if (const auto sleeps = board_.program_sleeps())
        sleeps_next_ = sleeps->size();
}

// expect-sleeps 20* 50: the program's next sleeps after the last input (or
// the last match) are these, in order; LEN* stands for any number of sleeps of
// that length (a poll that goes on until something happens). Every pause of
// the programs is a sleep of a fixed length, so they are compared exactly: a
// screen that waits for a lift shows as its 20 ms polls.
std::optional<std::string> Scenario::expect_sleeps(const std::vector<std::string> &args)
{
    constexpr const char *usage = "usage: expect-sleeps MS[*] ...";
    struct Item {
        double ms;
        bool any;  // LEN*: any number of them
    };
    std::vector<Item> want;
    for (const std::string &a : args) {
        const bool any = a.size() > 1 && a.back() == '*';
        const long ms = number(any ? a.substr(0, a.size() - 1) : a);
        // A run must end before a sleep of the same length, or it would take it.
        if (ms < 0 || (!want.empty() && want.back().any && want.back().ms == static_cast<double>(ms)))
            throw std::invalid_argument(usage);
        want.push_back({static_cast<double>(ms), any});
    }
    if (want.empty() || want.back().any)
        throw std::invalid_argument(usage);
    if (!board_.program_sleeps())
        throw std::invalid_argument("expect-sleeps: not on this board: it does not record the program's sleeps");

    // How far the sleeps since the mark match: 0 not yet, -1 never, else the
    // number of sleeps the whole pattern took; upto is one past the last looked at.
    std::vector<double> seen;
    size_t upto = sleeps_next_;
    const auto match = [&]() -> long {
        size_t &i = upto = sleeps_next_;
        for (const Item &item : want) {
            if (item.any) {
                while (i < seen.size() && seen[i] == item.ms)
                    ++i;
                continue;
            }
            if (i == seen.size())
                return 0;
            if (seen[i++] != item.ms)
                return -1;
        }
        return static_cast<long>(i - sleeps_next_);
    };
    long took = 0;
    wait_for(
        [&] {
            seen = *board_.program_sleeps();
            return (took = match()) != 0;
        },
        limit_);
    if (took > 0) {
        sleeps_next_ += static_cast<size_t>(took);
        return std::nullopt;
    }
    // Up to where they part, the first few if that is far.
    std::string text = "sleeps since the last input or match:";
    if (upto == sleeps_next_)
        return text + " none";
    constexpr size_t kShown = 12;
    const size_t from = upto - std::min(upto - sleeps_next_, kShown);
    if (from > sleeps_next_)
        text += " ...";
    for (size_t i = from; i < upto; ++i) {
        char ms[32];
        std::snprintf(ms, sizeof ms, " %g", seen[i]);
        text += ms;
    }
    return text + " ms";
}

std::optional<ScenarioFailure> Scenario::run(std::istream &script)
{
    line_ = 0;
    for (std::string line; std::getline(script, line);) {
        ++line_;
        if (auto seen = execute(line))
            return ScenarioFailure{line_, line, *seen};
    }
    return std::nullopt;
}

}  // namespace boardsim
