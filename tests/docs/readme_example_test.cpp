// The README's example session, as written there, replayed as a scenario
// against touchdesk in a copy of the run directory: each command must reach
// the screen its comment names. Built twice: for the simulated board, and
// with README_VM_PROGRAMS for the virtual board (the programs as they ship,
// in a copy of their folder with the same five remote codes).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "model/scenario.h"
#include "model/sim_board.h"
#include "picture.h"
#include "temp_dir.h"
#ifdef README_VM_PROGRAMS
#include "vm/vm_board.h"
#endif

namespace fs = std::filesystem;
using namespace boardsim;

namespace {

// The lines of the README's example block (the indented block that ends
// the session with quit), as a person copies them: comments and all.
std::vector<std::string> readme_block()
{
    std::ifstream in(README_PATH);
    std::vector<std::string> block, example;
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("    ")) {
            if (!example.empty())
                break;
            block.clear();
            continue;
        }
        block.push_back(line.substr(4));
        if (line.substr(4, 4) == "quit")
            example = block;
    }
    return example;
}

// The block's commands, without their comments.
std::vector<std::string> readme_example()
{
    std::vector<std::string> example;
    for (const std::string &line : readme_block()) {
        std::string command = line.substr(0, line.find('#'));
        command.erase(command.find_last_not_of(' ') + 1);
        if (!command.empty())
            example.push_back(command);
    }
    return example;
}

std::string quoted(const std::vector<std::string> &lines)
{
    return lines.empty() ? "no line" : "last line \"" + lines.back() + "\"";
}

std::string hex(uint32_t rgb)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%06X", rgb);
    return text;
}

struct Step {
    std::string command;
    std::vector<std::string> checks;  // scenario lines that must hold after it
};

class ReadmeExample : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
#ifdef README_VM_PROGRAMS
        fs::copy(README_VM_PROGRAMS, run_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        for (const auto &code : fs::directory_iterator(REMOTE_CODES))
            fs::copy_file(code.path(), run_ / code.path().filename());
#else
        fs::copy(BOARD_RUN_DIR, run_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
#endif
    }

    // The screens the README promises, in its order. The desktop is back
    // when the frame of the icon last opened is drawn (its right edge).
    std::vector<Step> steps() const
    {
        const ::Picture photo1(run_ / "images/photo_1.bmp"), photo2(run_ / "images/photo_2.bmp");
        const auto frame_of = [](int icon_x) {
            return "expect-pixel " + std::to_string(icon_x + 53) + " 260 0xFFFFFF";
        };
        const std::string menu = "wait-line [Send] [Recv] [Learn] [Back]";
        // Pictures are centred: photo 2 (720x432) starts at (40, 24).
        return {
            {"tap 160 260",
             {"wait-line → Album", "wait-line Album[0]: images/photo_1.bmp (800x480)",
              "expect-pixel 400 240 " + hex(photo1.at(400, 240))}},
            {"swipe 600 240 200 240", {"expect-pixel 400 240 " + hex(photo2.at(360, 216))}},
            {"tap 400 20", {frame_of(160)}},
            {"tap 400 260", {"wait-line → Game", "wait-line corridor3d: started"}},
            {"tap 400 20", {"wait-line corridor3d: ended", frame_of(400)}},
            {"tap 640 260", {"wait-line → IR"}},
            {"tap 400 400", {"wait-line === Infrared ===", menu}},
            {"tap 320 260", {"wait-line === Receive ==="}},
            {"ir 00 FF 18",
             {"wait-line IR RX: 00 FF 18", "wait-line   → matched recv[0]", "expect-tones 80 (40) 80 200",
              "expect-led 1 on"}},
            {"tap 400 20", {"wait-line === Infrared ===", menu}},
            {"tap 640 260", {"wait-line IR exit", frame_of(640)}},
            {"shot desk.png", {}},
            {"quit", {"expect-exit 143"}},
        };
    }

    // The entry wait: without a touch begun after it opened, the IR
    // application shows no menu, however often it polls for the lift. Only
    // the simulator records the program's sleeps.
    void expect_entry_waits()
    {
#ifndef README_VM_PROGRAMS
        const size_t polled = board_.program_sleeps()->size();
        ASSERT_TRUE(wait_for([&] { return board_.program_sleeps()->size() >= polled + 2; }, Millis(5000)));
        const auto sleeps = *board_.program_sleeps();
        EXPECT_TRUE(std::all_of(sleeps.begin() + static_cast<std::ptrdiff_t>(polled), sleeps.end(), [](double ms) {
            return ms == 20.0;
        })) << "the entry polls every 20 ms";
#endif
        const auto lines = board_.output_lines(Stream::out);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "=== Infrared ==="), 0) << "the menu came without a touch";
    }

    TempDir dir_{"readme-example"};
    fs::path run_ = dir_.path() / "run";
#ifdef README_VM_PROGRAMS
    VmBoard board_{prepare_vm()};
    void start()
    {
        board_.start({(run_ / "touchdesk").string()}, run_.string());
    }
#else
    SimBoard board_;
    void start()
    {
        board_.start({TOUCHDESK_PATH}, run_.string());
    }
#endif
};

// Stays in C++: it takes the session out of the README, so the README's text is what runs.
TEST_F(ReadmeExample, EveryCommandReachesTheScreenItNames)
{
    const std::vector<Step> want = steps();
    std::vector<std::string> want_commands;
    for (const Step &s : want)
        want_commands.push_back(s.command);
    ASSERT_EQ(readme_example(), want_commands) << "the README's example changed: check it and update this test";

    start();
    Scenario scenario(board_);
    // Tones are exact where the board records the program's sleeps; the
    // virtual board's wall lengths get its documented bound.
    ASSERT_FALSE(scenario.execute("tolerance 150"));
    ASSERT_FALSE(scenario.execute("wait-line Desktop: touch Photo(left) or IR(right) icon"))
        << quoted(board_.output_lines(Stream::err));
    const fs::path shot = dir_.path() / "desk.png";
    for (const Step &step : want) {
        SCOPED_TRACE(step.command);
        const bool touch = step.command.starts_with("tap ") || step.command.starts_with("swipe ");
        const bool is_shot = step.command.starts_with("shot ");
#ifndef BOARDSIM_HAVE_PNG
        if (is_shot)
            continue;  // a simulator without libpng (the cross build) takes no screenshots
#endif
        const std::string command = is_shot ? "shot " + shot.string() : step.command;
        const auto failed = scenario.execute(command);
        ASSERT_FALSE(failed) << *failed;
        // As a person at the terminal would, the next command comes only
        // once the program has taken this touch.
        if (touch) {
            ASSERT_FALSE(scenario.execute("wait-read"));
        }
        for (const std::string &check : step.checks) {
            const auto seen = scenario.execute(check);
            ASSERT_FALSE(seen) << check << ": " << *seen;
        }
        if (step.command == "tap 640 260" && step.checks.front() == "wait-line → IR") {
            ASSERT_NO_FATAL_FAILURE(expect_entry_waits());
        }
    }
#ifdef BOARDSIM_HAVE_PNG
    EXPECT_GT(fs::file_size(shot), 0u);
#endif
}

#ifdef BOARDSIM_HAVE_PNG
// The block pasted whole into the terminal of boardsim run: every line is on
// standard input at once, and the session still gives the README's screens,
// down to the desktop of its screenshot. On the virtual board the first
// touch arrives while the program is still starting, before it has opened
// the panel.
TEST_F(ReadmeExample, PastedWholeIntoTheTerminalGivesItsScreens)
{
    {
        std::ofstream pasted(dir_.path() / "pasted");
        for (const std::string &line : readme_block())
            pasted << line << "\n";
    }
#ifdef README_VM_PROGRAMS
    const std::string board = "--vm ", program = (run_ / "touchdesk").string();
#else
    const std::string board, program = TOUCHDESK_PATH;
#endif
    const std::string command = "cd '" + dir_.path().string() + "' && '" BOARDSIM_COMMAND "' run " + board +
                                "--workdir '" + run_.string() + "' -- '" + program + "' < pasted 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> lines;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p)) {
        std::string line(buf);
        line.erase(line.find_last_not_of('\n') + 1);
        lines.push_back(line);
    }
    ASSERT_EQ(pclose(p), 0) << quoted(lines);
    const std::vector<std::string> screens = {"→ Album",
                                              "Album[1]: images/photo_2.bmp (720x432)",
                                              "→ Game",
                                              "corridor3d: started",
                                              "corridor3d: ended",
                                              "→ IR",
                                              "=== Infrared ===",
                                              "=== Receive ===",
                                              "  → matched recv[0]",
                                              "=== Infrared ===",
                                              "IR exit"};
    auto at = lines.begin();
    for (const std::string &screen : screens) {
        at = std::find(at, lines.end(), screen);
        ASSERT_NE(at, lines.end()) << "no \"" << screen << "\" in its place; " << quoted(lines);
    }
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.starts_with("[failed"); }),
              0);
    // The screenshot is the desktop's own picture, with nothing of the album
    // or the IR screens left on it.
    const auto bytes = [](const fs::path &path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(bytes(dir_.path() / "desk.png"), bytes(GOLDEN_DIR "/desktop_ir.png"));
}
#endif

}  // namespace
