// A panel of another range (0 to 4095, Y inverted) calibrated and then used
// on the virtual board's real kernel: the guest's uinput panel of that range,
// boardcheck --calibrate as it ships taking a finger's tap (a few raw units
// off) on each cross it draws, and with the file it writes the desktop's
// touches landing within 2 pixels of where they were made, and its
// scenarios showing their lines and screens.
#include <stdlib.h>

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
#include "temp_dir.h"
#include "vm/vm_board.h"

namespace {

namespace fs = std::filesystem;
using boardsim::Millis;
using boardsim::RawEvent;
using boardsim::Stream;
using boardsim::VmBoard;
using namespace calibration_steps;

const boardsim::PanelProfile wide_panel = boardsim::parse_panel("single range");
// The guest's copy of the working folder, where the file is made and read.
const std::string kGuestFile = "/board/work/pointercal";
constexpr Millis kLimit(20000);

// A board with the wide panel that keeps every batch the touch words send.
class WideBoard : public VmBoard {
public:
    WideBoard() : VmBoard(boardsim::prepare_vm()) { set_panel(wide_panel); }
    void touch(const std::vector<RawEvent> &events) override
    {
        batches.push_back(events);
        VmBoard::touch(events);
    }
    std::vector<std::vector<RawEvent>> batches;
};

class VmCalibratedPanel : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(work_.path().empty());
        // Every program here reads (or writes) the working folder's file.
        setenv("TOUCHDESK_CALIBFILE", kGuestFile.c_str(), 1);
    }
    void TearDown() override { unsetenv("TOUCHDESK_CALIBFILE"); }

    // boardcheck --calibrate, each cross tapped where the screen shows it;
    // the file it wrote, carried back.
    std::string calibrate()
    {
        WideBoard board;
        board.start({VM_BOARDCHECK, "--calibrate"}, work_.path().string());
        const auto tap = [&](size_t i, const std::vector<RawEvent> &records) {
            board.panel_records(records);
            // The last tap ends the program, which then reads no more.
            if (i < 4) {
                EXPECT_TRUE(board.wait_touch_read(kLimit)) << "cross " << i + 1;
            }
        };
        if (!tap_the_crosses(board, wide_panel, tap, kLimit))
            return {};
        EXPECT_TRUE(board.wait_output(Stream::out, "calibrate: " + kGuestFile + " written", kLimit))
            << testing::PrintToString(board.output_lines(Stream::out));
        EXPECT_EQ(board.exit_status(kLimit), 0);
        board.carry_back();
        return read_file(work_.path() / "pointercal");
    }

    TempDir work_{"vm-calibration"};
};

// The scenario's touch words alone, read by the sample probe: every sample
// within 2 pixels of the point the board's own panel gives.
void touches_land(const fs::path &work, const fs::path &script)
{
    WideBoard board;
    board.start({VM_SAMPLE_PROBE}, work.string());
    touches_land_on(
        board, script, board.batches, [&] { return board.wait_touch_read(kLimit); }, kLimit);
    board.stop();
}

// The whole scenario with touchdesk as it ships: its own lines and pixels.
void scenario_holds(const std::string &pointercal, const fs::path &script)
{
    TempDir dir("vm-calibrated-" + script.stem().string());
    ASSERT_FALSE(dir.path().empty());
    const fs::path staged = fs::path(VM_BOARDCHECK).parent_path();
    boardsim::lay_out(boardsim::read_setup(script), dir.path(), {staged / "corridor3d", staged});
    write_file(dir.path() / "pointercal", pointercal);
    WideBoard board;
    boardsim::Scenario scenario(board);
    ASSERT_EQ(scenario.execute("timeout 15000"), std::nullopt);
    board.start({(staged / "touchdesk").string()}, dir.path().string());
    std::ifstream in(script);
    if (const auto f = scenario.run(in))
        ADD_FAILURE() << script.filename().string() << ":" << f->line << ": " << f->text << "\n  " << f->seen;
}

TEST_F(VmCalibratedPanel, BoardcheckCalibrationCarriesTheDesktop)
{
    const std::string pointercal = calibrate();
    ASSERT_FALSE(pointercal.empty());
    // boardcheck's own fit, not the exact file the board comes with.
    EXPECT_NE(pointercal, boardsim::wide_range_pointercal());
    // Sample by sample only the taps: a swipe's moves go to the panel in one
    // write, more records than the kernel keeps queued for a reader of this
    // device, so a reader loses some of them (to SYN_DROPPED) whatever its
    // calibration.
    for (const auto &[name, samples] :
         {std::pair{"desktop", true}, std::pair{"desktop_swipe", false}, std::pair{"touch_entries", true}}) {
        SCOPED_TRACE(name);
        const fs::path script = fs::path(SCENARIO_DIR) / (std::string(name) + ".scn");
        if (samples)
            touches_land(work_.path(), script);
        scenario_holds(pointercal, script);
    }
}

}  // namespace
