// A panel of another range (0 to 4095, Y inverted) calibrated on the board
// and then used, end to end on the simulated board: boardcheck --calibrate
// takes a tap where each of its crosses is drawn, as a finger gives it (a few
// raw units off), and writes the pointercal the settings name; with that file
// the desktop's scenarios show the lines and screens they show on the board's
// own panel, and every touch lands within 2 pixels of where it was made.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "calibration_steps.h"
#include "files.h"
#include "model/scenario.h"
#include "model/scenario_setup.h"
#include "model/sim_board.h"
#include "screenshots.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using boardsim::Millis;
using boardsim::RawEvent;
using boardsim::SimBoard;
using boardsim::Stream;
using namespace calibration_steps;

const boardsim::PanelProfile wide_panel = boardsim::parse_panel("single range");

// Every limit bounds only a wait for what must come, generously for a
// loaded machine.
constexpr Millis kLimit(20000);

// boardcheck --calibrate on the wide panel, each cross tapped where the
// screen shows it; returns the file it wrote (the one TSLIB_CALIBFILE names).
std::string calibrate(SimBoard &board)
{
    const std::string file = board.root().host("/etc/pointercal");
    const std::string before = read_file(file);
    board.start({BOARDCHECK, "--calibrate"});
    const auto tap = [&](size_t, const std::vector<RawEvent> &records) {
        for (const RawEvent &e : records)
            board.event(e.type, e.code, e.value);
    };
    if (!tap_the_crosses(board, wide_panel, tap, kLimit))
        return {};
    EXPECT_TRUE(board.wait_line("calibrate: " + file + " written", kLimit))
        << testing::PrintToString(board.output_lines(Stream::out));
    EXPECT_EQ(board.exit_status(kLimit), 0);
    const std::string made = read_file(file);
    // boardcheck's own fit, not the file the board came with.
    EXPECT_NE(made, before);
    return made;
}

// A board with the wide panel and the pointercal made on it.
class CalibratedBoard : public SimBoard {
public:
    explicit CalibratedBoard(const std::string &pointercal)
    {
        set_panel(wide_panel);
        root().write_file("/etc/pointercal", pointercal);
    }

    // Every batch the touch words send, as the scenario made it.
    void touch(const std::vector<RawEvent> &events) override
    {
        batches.push_back(events);
        SimBoard::touch(events);
    }
    std::vector<std::vector<RawEvent>> batches;
};

// The scenario's touch words (and the order they are sent in) alone, on a
// board where the sample probe reads the panel: every sample within 2
// pixels of the point the board's own panel gives.
void touches_land(const std::string &pointercal, const fs::path &script)
{
    CalibratedBoard board(pointercal);
    board.start({SAMPLE_PROBE});
    touches_land_on(
        board, script, board.batches, [&] { return board.wait_touch_consumed(kLimit); }, kLimit);
}

// The whole scenario with touchdesk: its own lines and pixels, as on the
// board's own panel. One that compares still screens is left to the touches'
// check where the build takes no screenshots.
void scenario_holds(const std::string &pointercal, const fs::path &script)
{
    if (!screenshots_work() && read_file(script).find("\nexpect-still ") != std::string::npos)
        return;
    CalibratedBoard board(pointercal);
    TempDir dir("calibrated-" + script.stem().string()), game_dir("calibrated-game");
    ASSERT_FALSE(dir.path().empty());
    ASSERT_FALSE(game_dir.path().empty());
    // The run directory's game; in a cross build a script starting the ARM
    // binary beside it.
    const fs::path game = game_dir.path() / "corridor3d";
    write_file(game, std::string("#!/bin/sh\nexec '") + BOARD_RUN_DIR + "/corridor3d'\n");
    fs::permissions(game, fs::perms::owner_all);
    const auto setup = boardsim::read_setup(script);
    boardsim::lay_out(setup, dir.path(), {game, ASSET_DIR});
    boardsim::Scenario scenario(board);
    ASSERT_EQ(scenario.execute("timeout 15000"), std::nullopt);
    board.start({TOUCHDESK}, dir.path().string());
    std::ifstream in(script);
    if (const auto f = scenario.run(in))
        ADD_FAILURE() << script.filename().string() << ":" << f->line << ": " << f->text << "\n  " << f->seen;
}

TEST(CalibratedPanel, BoardcheckCalibrationCarriesTheDesktop)
{
    SimBoard board;
    board.set_panel(wide_panel);
    const std::string pointercal = calibrate(board);
    ASSERT_FALSE(pointercal.empty());
    for (const char *name : {"desktop", "desktop_swipe", "touch_entries"}) {
        SCOPED_TRACE(name);
        const fs::path script = fs::path(SCENARIO_DIR) / (std::string(name) + ".scn");
        touches_land(pointercal, script);
        scenario_holds(pointercal, script);
    }
}

}  // namespace
