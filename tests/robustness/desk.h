// touchdesk on a simulated board for the long-running checks: a working
// directory with the product's pictures and a stand-in game, ways back to the
// desktop from any screen, and the program's memory and descriptors.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "device.h"
#include "files.h"
#include "model/sim_board.h"
#include "picture.h"
#include "program_memory.h"
#include "temp_dir.h"
#include "touch_sync.h"

namespace robust {

namespace fs = std::filesystem;
using boardsim::Millis;

// Spots of the desktop background that no icon or selection frame covers.
constexpr int bg_spots[3][2] = {{20, 450}, {780, 20}, {400, 120}};
// Spots of photo 1, shown centred over the whole screen.
constexpr int photo_spots[3][2] = {{10, 10}, {400, 240}, {790, 470}};

// From the desktop into the infrared menu: the IR icon, a pause so the
// desktop takes that tap's lift, then the tap that ends the entry wait.
inline bool open_ir_menu(boardsim::SimBoard &board)
{
    board.tap(640, 260);
    if (!board.wait_line("→ IR") || !touch_settled(board))
        return false;
    board.tap(700, 470);
    return board.wait_line("=== Infrared ===") && board.wait_line("[Send] [Recv] [Learn] [Back]");
}

class Desk {
public:
    // Lays out pictures and the stand-in game; with_assets false leaves the
    // directory empty.
    explicit Desk(bool with_assets = true)
          : background_(fs::path(ASSET_DIR) / "icon/background.bmp"),
            photo1_(fs::path(ASSET_DIR) / "images/photo_1.bmp")
    {
        if (!with_assets)
            return;
        for (const char *sub : {"icon", "images"})
            fs::copy(fs::path(ASSET_DIR) / sub, dir_.path() / sub, fs::copy_options::recursive);
        // The game ends at once; the desktop then takes the screen back.
        const fs::path game = dir_.path() / "corridor3d";
        std::ofstream(game) << "#!/bin/sh\nexit 0\n";
        fs::permissions(game, fs::perms::owner_all);
    }

    boardsim::SimBoard &board() { return board_; }
    const fs::path &dir() const { return dir_.path(); }

    void start()
    {
        board_.start({TOUCHDESK_PATH}, dir_.path().string());
        ASSERT_TRUE(board_.wait_line("Desktop: touch Photo(left) or IR(right) icon"))
            << board_.program().last_line(boardsim::Stream::err);
    }
    bool alive() { return !board_.program().exit_status(Millis(0)).has_value(); }

    bool shows(const Picture &pic, const int (&spots)[3][2], Millis timeout)
    {
        return boardsim::wait_for(
            [&] {
                for (auto [x, y] : spots)
                    if ((board_.pixel(x, y) & 0xFFFFFF) != pic.at(x, y))
                        return false;
                return true;
            },
            timeout);
    }
    bool desktop_shown(Millis timeout = Millis(300)) { return shows(background_, bg_spots, timeout); }
    bool photo1_shown(Millis timeout = Millis(3000)) { return shows(photo1_, photo_spots, timeout); }

    // Back to the desktop from any screen: a touch in the top band leaves the
    // album and the infrared pages (and ends the IR entry wait), BACK leaves
    // the infrared menu, and the game ends by itself.
    bool home()
    {
        board_.release();
        for (int attempt = 0; attempt < 12; ++attempt) {
            board_.tap(400, 10);
            if (desktop_shown(Millis(400)) && desktop_reads())
                return true;
            board_.tap(640, 260);  // BACK, when the infrared menu is up
            if (desktop_shown(Millis(400)) && desktop_reads())
                return true;
        }
        return false;
    }

    // The desktop's picture stays up while an entry opened from it waits for
    // the finger to lift, and while the IR menu is about to be drawn; only the
    // desktop's own loop answers a swipe with its line. The swipe runs along a
    // row that no button of any screen covers, below the top band.
    bool desktop_reads()
    {
        const size_t seen = board_.program().lines(boardsim::Stream::out).size();
        board_.swipe(100, 80, 700, 80);
        if (!board_.wait_touch_read())
            return false;
        // Printed before the program's next read, so by now it is on its way.
        return boardsim::wait_for(
            [&] {
                const auto lines = board_.program().lines(boardsim::Stream::out);
                return std::find(lines.begin() + static_cast<std::ptrdiff_t>(std::min(seen, lines.size())), lines.end(),
                                 "Desktop swipe: RIGHT") != lines.end();
            },
            Millis(2000));
    }

    // Photo from the desktop: the album must show photo 1; then back home.
    void visit_album()
    {
        board_.tap(160, 260);
        ASSERT_TRUE(board_.wait_line("→ Album"));
        ASSERT_TRUE(photo1_shown()) << "the album did not show photo 1";
        board_.tap(400, 10);
        ASSERT_TRUE(desktop_shown(Millis(3000))) << "the album did not return to the desktop";
    }

    // Whether the program runs under an emulator ($BOARDSIM_LAUNCHER).
    static bool emulated() { return !boardsim::launcher_prefix().empty(); }

    // What the leak checks compare, in KiB: natively the resident set, under
    // emulation the program's own memory rather than the emulator's (see
    // program_memory.h); -1 when it cannot be told.
    long memory_kib() { return emulated() ? guest_anonymous_kib(board_.program().pid(), TOUCHDESK_PATH) : rss_kib(); }
    static const char *memory_name() { return emulated() ? "the program's anonymous memory" : "VmRSS"; }

    // The process's resident memory in KiB (under emulation, the emulator's),
    // and the number of its open descriptors.
    long rss_kib()
    {
        std::ifstream status("/proc/" + std::to_string(board_.program().pid()) + "/status");
        std::string key;
        long value = -1;
        while (status >> key) {
            if (key == "VmRSS:") {
                status >> value;
                break;
            }
            status.ignore(4096, '\n');
        }
        return value;
    }
    long fd_count()
    {
        const fs::path fds = "/proc/" + std::to_string(board_.program().pid()) + "/fd";
        return std::distance(fs::directory_iterator(fds), fs::directory_iterator());
    }

private:
    TempDir dir_{"robust-desk"};
    Picture background_, photo1_;
    boardsim::SimBoard board_;
};

}  // namespace robust
