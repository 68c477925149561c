// The scenario language of the board simulator: one command a line that
// drives the board (touch, infrared) or waits for what the program shows
// (lines, pixels, transmit frames, LEDs, tones, exit). Used by the boardsim
// command and by tests.
#pragma once

#include <cstddef>
#include <istream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/scenario_board.h"

namespace boardsim {

struct ScenarioFailure {
    int line;  // 1-based line number in the script
    std::string text;  // the command as written
    std::string seen;  // what was last seen when the limit passed
};

class Scenario {
public:
    explicit Scenario(ScenarioBoard &board) : board_(board) { }

    // Runs one command line; nullopt when it held (or was blank or a
    // comment), else what was last seen. Malformed commands fail too.
    std::optional<std::string> execute(const std::string &line);
    // Runs every line in turn and stops at the first failure.
    std::optional<ScenarioFailure> run(std::istream &script);
    // Where expect-screen finds its pictures and leaves what did not match
    // (the current folder unless set), and whether it writes them instead.
    void set_screens(ScreenOptions options) { screens_ = std::move(options); }
    // Whether the last command was stop or quit.
    bool ended() const { return ended_; }
    Millis limit() const { return limit_; }
    // How far a tone or gap of expect-tones may be from its length on a board
    // that does not record the program's sleeps (elsewhere they are exact).
    double tolerance_ms() const { return tolerance_ms_; }

    // Every command as it is written, "tap X Y", in the order of the table
    // that runs them (docs/simulator.md's table is checked against it).
    static std::vector<std::string> usages();

private:
    // One command line taken apart: the word, its arguments (up to a #) and
    // everything after the one space that follows the word.
    struct Call {
        const std::string &word;
        const std::vector<std::string> &args;
        const std::string &rest;
    };
    // One command of the language: the word, how it is written, how many
    // arguments it takes (checked before it runs) and what it does.
    struct Command {
        const char *word;
        const char *usage;
        size_t min_args, max_args;
        std::optional<std::string> (*run)(Scenario &, const Call &);
    };
    static const std::vector<Command> &commands();
    std::optional<std::string> dispatch(const Call &call);

    ScenarioBoard &board_;
    Millis limit_{5000};
    std::optional<std::string> expect_tx(const std::vector<std::string> &args);
    std::optional<std::string> expect_count(const Call &c);
    std::optional<std::string> expect_tone(double lo, double hi);
    std::optional<std::string> expect_tones(const std::vector<std::string> &args);
    std::optional<std::string> expect_sleeps(const std::vector<std::string> &args);
    // Where expect-sleeps starts: taken before every input sent to the board.
    void mark_sleeps();
    std::optional<std::string> end();  // stop and quit

    std::optional<std::string> expect_screen(const std::string &name);
    ScreenOptions screens_{".", ".", {}, false};
    // The expect-pixel lines right before an expect-screen: the pixels that
    // show its screen completely drawn, checked in the picture it compares.
    std::vector<Probe> probes_;
    int line_ = 0;  // of the line run() is at, for the names of a mismatch's pictures
    size_t tx_next_ = 0;  // first transmit frame not yet passed by expect-tx
    size_t tones_next_ = 0;  // first tone not yet passed by expect-tones
    size_t sleeps_next_ = 0;  // first of the program's sleeps expect-sleeps looks at
    double tolerance_ms_ = 15;
    bool ended_ = false;
};

}  // namespace boardsim
