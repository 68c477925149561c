// Scenarios against the stand-in program: a script that holds passes, one
// whose expectation fails reports its line; the boardsim command does both.
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "emulation.h"
#include "model/png_file.h"
#include "model/scenario.h"
#include "model/scenario_setup.h"
#include "model/sim_board.h"
#include "temp_dir.h"

using namespace boardsim;

namespace {

constexpr const char *kPassing = R"(# the probe reports touches, paints them, answers IR codes
wait-line ready 800x480
tap 200 100
wait-line touch 200 100
expect-pixel 200 100 0x00FF00
expect-sleeps 1 1
ir 01 02 04
expect-sleeps 1* 30 30
swipe 10 400 300 400 5
wait-line ev 1 330 0
order touch-first
press 50 60
release
ir 0A 0B 0C
expect-led 2 on
irbytes 01 02
irbytes 03
wait-line ir 01 02 03
expect-tx 0A 0B 0C
expect-tx 01 02 03
expect-tone 50 50
expect-tones 50
ir 01 02 04
expect-tones 30 (0) 30
expect-count 5 tones
expect-count 20 tx-bytes
expect-lines 2 ir 01 02 04
expect-lines 0 ir 09 09 09
timeout 3000
order coords-first
tap 5 5
expect-exit 3
)";

// Runs the scenario text against a fresh board with the probe.
std::optional<ScenarioFailure> run_scenario(const std::string &text)
{
    SimBoard board;
    board.start({BOARD_PROBE});
    Scenario s(board);
    std::istringstream in(text);
    return s.run(in);
}

}  // namespace

TEST(Scenario, EveryExpectationHolds)
{
    auto failure = run_scenario(kPassing);
    EXPECT_FALSE(failure) << "line " << failure->line << ": " << failure->seen;
}

TEST(Scenario, FailingLineIsReportedWithWhatWasSeen)
{
    struct Case {
        std::string script;
        int line;
        std::string seen;
    };
    const std::vector<Case> cases = {
        // The short limit comes after what must hold, so a slow start cannot fail it.
        {"wait-line ready 800x480\ntimeout 300\nwait-line nothing like it\n", 3, "last stdout line \"ready 800x480\""},
        {"wait-line ready 800x480\ntimeout 300\nexpect-pixel 1 1 0xFFFFFF\n", 3, "pixel is 0x000000"},
        {"timeout 300\nexpect-tx 01 02 03\n", 2, "no transmit frame"},
        {"timeout 300\nexpect-led 4 on\n", 2, "LED 4 is off"},
        {"timeout 300\nexpect-tone 1 2\n", 2, "no tone finished"},
        {"timeout 300\nexpect-tones 50\n", 2, "no tone finished since the last match"},
        // a match is passed: the same tone does not hold twice
        {"ir 01 02 03\nexpect-tones 50\ntimeout 300\nexpect-tones 50\n", 4, "no tone finished since the last match"},
        {"expect-tones (40) 80\n", 1, "usage: expect-tones MS [(GAP_MS)] MS ..."},
        {"expect-tones 80 (40)\n", 1, "usage: expect-tones MS [(GAP_MS)] MS ..."},
        {"expect-tones 80 (40) (40) 80\n", 1, "usage: expect-tones MS [(GAP_MS)] MS ..."},
        {"expect-tones\n", 1, "usage: expect-tones MS [(GAP_MS)] MS ..."},
        // one more than counted, and one fewer (the wait for it ends)
        {"ir 01 02 03\nwait-line ir 01 02 03\nexpect-lines 0 ir 01 02 03\n", 3,
         "lines beginning with \"ir 01 02 03\" on stdout: 1"},
        {"ir 01 02 03\nexpect-tones 50\nexpect-count 5 tx-bytes\ntimeout 300\nexpect-count 2 tones\n", 5, "1 so far"},
        {"expect-count 1 bytes\n", 1, "usage: expect-count N tones|tx-bytes"},
        {"expect-count -1 tones\n", 1, "usage: expect-count N tones|tx-bytes"},
        {"expect-count 1 tones 2\n", 1, "usage: expect-count N tones|tx-bytes"},
        {"timeout 300\nexpect-exit 0\n", 2, "still running"},
        {"tap 900 10\n", 1, "x off the screen: 900"},
        {"frobnicate\n", 1, "unknown command: frobnicate"},
        {"hold nobody\n", 1, "usage: hold ts_read|get_touch_dir"},
        // the probe polls with 1 ms sleeps
        {"wait-line ready 800x480\ntimeout 300\nexpect-sleeps 2\n", 3, "sleeps since the last input or match: 1 ms"},
        {"expect-sleeps 1 -1\n", 1, "usage: expect-sleeps MS[*] ..."},
        {"expect-sleeps 1*\n", 1, "usage: expect-sleeps MS[*] ..."},
        {"expect-sleeps 1* 1\n", 1, "usage: expect-sleeps MS[*] ..."},
        {"expect-sleeps\n", 1, "usage: expect-sleeps MS[*] ..."},
    };
    for (const Case &c : cases) {
        auto failure = run_scenario(c.script);
        ASSERT_TRUE(failure) << c.script;
        EXPECT_EQ(failure->line, c.line) << c.script;
        EXPECT_EQ(failure->seen, c.seen) << c.script;
    }
}

// A tone or gap whose programmed length is off by as little as a millisecond
// fails, whatever the tolerance (that is for boards that record no sleeps),
// and the message shows the latest tones with their gaps as programmed.
TEST(Scenario, ExpectTonesChecksLengthsAndGaps)
{
    const char *const cases[] = {
        "expect-tones 50",        "expect-tones 30 30 30",  "expect-tones 30 (40) 30", "expect-tones 60 30",
        "expect-tones 31 (0) 30", "expect-tones 30 (1) 30", "expect-tones 30 (0) 29",
    };
    for (const char *want : cases) {
        SCOPED_TRACE(want);
        SimBoard board;
        board.start({BOARD_PROBE});
        Scenario s(board);
        ASSERT_FALSE(s.execute("timeout 500"));
        ASSERT_FALSE(s.execute("tolerance 15"));
        ASSERT_FALSE(s.execute("ir 01 02 04"));
        // Both tones first, so the check below fails on their lengths, not
        // on a probe the machine held up.
        ASSERT_TRUE(wait_for([&] { return board.outputs().tones().size() >= 2; }, Millis(5000)));
        const auto seen = s.execute(want);
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, "tones 30 (0) 30 ms");
        EXPECT_FALSE(s.execute("expect-tones 30 (0) 30")) << "a failed check passes nothing";
        EXPECT_FALSE(s.execute("expect-tone 30 30"));
        EXPECT_TRUE(s.execute("expect-tone 31 40"));
    }
}

// The wall clock bounds a programmed length loosely: a sleep that a signal
// cut short sounded for less than it asked for, and that fails.
TEST(Scenario, ToneShorterThanItsSleepFails)
{
    SimBoard board;
    board.start({BOARD_PROBE});
    Scenario s(board);
    ASSERT_FALSE(s.execute("timeout 500"));
    ASSERT_FALSE(s.execute("ir 01 02 05"));
    ASSERT_TRUE(wait_for([&] { return !board.outputs().tones().empty(); }, Millis(5000)));
    const auto seen = s.execute("expect-tones 50");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->starts_with("tones 50 sounded as ")) << *seen;
    const auto range = s.execute("expect-tone 40 60");
    ASSERT_TRUE(range);
    EXPECT_TRUE(range->starts_with("last tone lasted 50 sounded as ")) << *range;
}

TEST(Scenario, WaitLineTextKeepsLeadingBlanks)
{
    SimBoard board;
    HostTool host_tool;
    board.start({"sh", "-c", "echo '  ir: got 1 byte(s)'; echo done"});
    Scenario s(board);
    EXPECT_FALSE(s.execute("wait-line   ir: got 1 byte(s)"));
    EXPECT_FALSE(s.execute("wait-line done"));
    EXPECT_FALSE(s.execute("timeout 300"));
    EXPECT_TRUE(s.execute("wait-line done extra"));
    EXPECT_FALSE(s.execute("  # a comment"));
    EXPECT_FALSE(s.execute(""));
}

// expect-lines counts the lines so far that begin with its text, leading
// blanks included, or every line without one; one too many fails at once,
// one too few after the limit.
TEST(Scenario, ExpectLinesCountsLinesBeginningWithTheText)
{
    SimBoard board;
    HostTool host_tool;
    board.start({"sh", "-c",
                 "printf '→ Album\\n→ Game\\nDesktop swipe: LEFT\\n  ir: dropped 1\\n'; echo 'ttySAC1: gone' >&2; "
                 "echo done"});
    Scenario s(board);
    ASSERT_FALSE(s.execute("wait-line done"));
    for (const char *holds : {"expect-lines 2 →", "expect-lines 1 Desktop swipe", "expect-lines 1   ir: dropped",
                              "expect-lines 0 ir: dropped", "expect-lines 0 ttySAC1", "expect-stderr-lines 1 ttySAC1",
                              "expect-stderr-lines 0 →", "expect-lines 5", "expect-stderr-lines 1"})
        EXPECT_FALSE(s.execute(holds)) << holds;
    EXPECT_EQ(s.execute("expect-lines 1 →"), "lines beginning with \"→\" on stdout: 2");
    EXPECT_EQ(s.execute("expect-stderr-lines 0 ttySAC1"), "lines beginning with \"ttySAC1\" on stderr: 1");
    EXPECT_FALSE(s.execute("timeout 300"));
    EXPECT_EQ(s.execute("expect-lines 3 →"), "lines beginning with \"→\" on stdout: 2");
    EXPECT_EQ(s.execute("expect-lines 4"), "lines on stdout: 5");
    EXPECT_EQ(s.execute("expect-lines -1 →"), "usage: expect-lines N [TEXT]");
    EXPECT_EQ(s.execute("expect-lines"), "usage: expect-lines N [TEXT]");
}

// expect-screen compares the whole page with a picture beside the script: in
// update mode it writes the picture, the same screen then matches, and any
// other fails with the picture seen and its diff written to the out folder.
TEST(Scenario, ExpectScreenComparesTheWholePage)
{
#ifndef BOARDSIM_HAVE_PNG
    GTEST_SKIP() << "pictures are written by a build with libpng, like the screenshots";
#endif
    TempDir dir("scenario-screen");
    ASSERT_FALSE(dir.path().empty());
    const std::filesystem::path out = dir.path() / "out";
    const auto run = [&](const std::string &text, bool update) {
        SimBoard board;
        board.start({BOARD_PROBE});
        Scenario s(board);
        s.set_screens({dir.path(), out, "t.scn", update});
        std::istringstream in(text);
        return s.run(in);
    };
    const std::string touched =
        "wait-line ready 800x480\ntap 200 100\nexpect-pixel 200 100 0x00FF00\nexpect-screen touched.png\n";
    auto failure = run(touched, true);
    ASSERT_FALSE(failure) << failure->seen;
    const Picture pic = read_png(dir.path() / "touched.png");
    EXPECT_EQ(pic.width, 800);
    EXPECT_EQ(pic.height, 480);
    EXPECT_EQ(pic.at(200, 100), 0x00FF00u);
    EXPECT_EQ(pic.at(0, 0), 0u);
    failure = run(touched, false);
    EXPECT_FALSE(failure) << failure->seen;
    EXPECT_FALSE(std::filesystem::exists(out)) << "a match writes nothing";

    struct Case {
        std::string script;
        int line;
        std::string seen;  // how the report begins
        bool pictures;  // whether the actual picture and the diff are written
    };
    const std::vector<Case> cases = {
        // the untouched screen: one pixel differs
        {"wait-line ready 800x480\ntimeout 300\nexpect-screen touched.png\n", 3,
         "the screen does not match touched.png\n  actual " + (out / "t.scn-3-touched.actual.png").string(), true},
        {"expect-screen touched.bmp\n", 1, "usage: expect-screen NAME.png", false},
        {"expect-screen\n", 1, "usage: expect-screen NAME.png", false},
        {"expect-screen other.png\n", 1, "no picture " + (dir.path() / "other.png").string(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.script);
        std::filesystem::remove_all(out);
        failure = run(c.script, false);
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->line, c.line);
        EXPECT_TRUE(failure->seen.starts_with(c.seen)) << failure->seen;
        EXPECT_EQ(std::filesystem::exists(out / "t.scn-3-touched.diff.png"), c.pictures);
        if (c.pictures) {
            EXPECT_NE(failure->seen.find("1 pixels differ, within x 200..200, y 100..100"), std::string::npos)
                << failure->seen;
            EXPECT_EQ(read_png(out / "t.scn-3-touched.diff.png").at(200, 100), 0xFF00FFu);
        }
    }
}

class BoardsimCommand : public ::testing::Test {
protected:
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs boardsim with a script on the probe; returns its exit status and output.
    std::pair<int, std::string> run(const std::string &script)
    {
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/s.txt") << script;
        const std::string cmd = launcher_command() + BOARDSIM_COMMAND + " run --script " + dir + "/s.txt --workdir " +
                                dir + " -- " + BOARD_PROBE + " 2>&1";
        FILE *p = popen(cmd.c_str(), "r");
        std::string out;
        char buf[256];
        while (p != nullptr && fgets(buf, sizeof buf, p) != nullptr)
            out += buf;
        const int st = p != nullptr ? pclose(p) : -1;
        return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
    }

    std::string dir = std::filesystem::temp_directory_path().string() + "/boardsim-cmd-" + std::to_string(getpid());
};

TEST_F(BoardsimCommand, ExitStatusAndFailingLine)
{
#ifdef BOARDSIM_HAVE_PNG
    const std::string shot = "shot " + dir + "/shot.png\n";
#else
    const std::string shot;  // a simulator without libpng (the cross build) takes no screenshots
#endif
    auto [ok, ok_out] =
        run("wait-line ready 800x480\ntap 30 30\nexpect-pixel 30 30 0x00FF00\n" + shot + "stop\nexpect-exit 143\n");
    EXPECT_EQ(ok, 0) << ok_out;
    if (!shot.empty()) {
        EXPECT_GT(std::filesystem::file_size(dir + "/shot.png"), 0u);
    }

    auto [bad, bad_out] = run("wait-line ready 800x480\ntimeout 200\nwait-line missing\n");
    EXPECT_EQ(bad, 1);
    EXPECT_NE(bad_out.find("s.txt:3: failed: wait-line missing"), std::string::npos) << bad_out;
    EXPECT_NE(bad_out.find("last seen: last stdout line \"ready 800x480\""), std::string::npos) << bad_out;
}

TEST(BoardsimInteractive, CommandsFromStdinAndProgramLines)
{
    const std::string cmd = "printf 'wait-line ready 800x480\\ntap 40 50\\nwait-line touch 40 50\\nquit\\n' | " +
                            launcher_command() + BOARDSIM_COMMAND + " run -- " + BOARD_PROBE;
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (fgets(buf, sizeof buf, p) != nullptr)
        out += buf;
    EXPECT_EQ(pclose(p), 0);
    EXPECT_NE(out.find("touch 40 50\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed"), std::string::npos) << out;
}

// The command table and the docs' table of the language name the same
// commands, written the same way (a usage changed on one side only shows);
// the set-up grammar and its table beside it likewise.
TEST(Scenario, DocsTableListsEveryCommandAsWritten)
{
    std::ifstream doc(SIMULATOR_DOC);
    ASSERT_TRUE(doc) << SIMULATOR_DOC;
    std::set<std::string> commands, setup_words;
    bool in_section = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.starts_with("## "))
            in_section = line == "## The scenario language";
        if (!in_section || !line.starts_with("| `"))
            continue;
        const std::string cell = line.substr(2, line.find(" | ", 2) - 2);
        // Each `...` span of the cell, with the table's escaped \| read as |.
        for (size_t open = cell.find('`'); open != std::string::npos; open = cell.find('`', open)) {
            const size_t close = cell.find('`', open + 1);
            if (close == std::string::npos)
                break;
            std::string usage = cell.substr(open + 1, close - open - 1);
            for (size_t bar; (bar = usage.find("\\|")) != std::string::npos;)
                usage.erase(bar, 1);
            (usage.starts_with("#> ") ? setup_words : commands).insert(usage);
            open = close + 1;
        }
    }
    const auto usages = Scenario::usages();
    EXPECT_EQ(commands, std::set<std::string>(usages.begin(), usages.end()));
    const auto setup = boardsim::setup_usages();
    EXPECT_EQ(setup_words, std::set<std::string>(setup.begin(), setup.end()));
}
