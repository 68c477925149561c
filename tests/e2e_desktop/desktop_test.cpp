// touchdesk end to end on the simulated board, where a scenario cannot reach:
// no serial port, a remote code in pieces, a game held at a gate, a game that
// leaves another pixel format, the game's signals. The rest of the desktop's
// checks are scenarios (tests/scenarios), run on both boards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "model/bmp_file.h"
#include "model/sim_board.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using boardsim::Millis;
using boardsim::Stream;

namespace {

constexpr uint32_t bg_rgb = 0x203040;
constexpr uint32_t white = 0xFFFFFF;
constexpr uint32_t black = 0x000000;
constexpr std::array<uint32_t, 3> icon_rgb = {0x00A0FF, 0xA000FF, 0xFF8000};
constexpr std::array<uint32_t, 3> photo_rgb = {0xCC2222, 0x22CC22, 0x2222CC};
constexpr std::array<int, 3> icon_cx = {160, 400, 640};
constexpr int icon_cy = 260;
enum Icon { PHOTO, GAME, IR };

constexpr const char *desktop_line = "Desktop: touch Photo(left) or IR(right) icon";
constexpr const char *album_loaded = "Album[2]: images/photo_3.bmp (200x120)";
// The albums's small pictures show at the centre, where the desktop has the
// Game icon; the free spot lies outside every icon and picture.
constexpr int mid_x = 400, mid_y = 240;
constexpr int free_x = 60, free_y = 420;
// The program's poll while it waits for a lift.
constexpr double lift_poll_ms = 20;

// touchdesk on a fresh board, in a fresh working directory that holds
// one-colour pictures (background, the three icons, three small photos).
class Desktop : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.path().empty());
        write_bmp(dir_.path() / "icon/background.bmp", 800, 480, bg_rgb);
        const std::array<const char *, 3> icons = {"photo", "game", "ir"};
        for (size_t i = 0; i < icons.size(); ++i) {
            write_bmp(dir_.path() / "icon" / (std::string(icons[i]) + "_icon.bmp"), 100, 100, icon_rgb[i]);
            write_bmp(photo(i), 200, 120, photo_rgb[i]);
        }
    }

    fs::path photo(size_t i) const { return dir_.path() / "images" / ("photo_" + std::to_string(i + 1) + ".bmp"); }

    // Receive codes 5A 1k C3 for the five keys, read at start.
    void learn_remote()
    {
        for (int k = 0; k < 5; ++k)
            std::ofstream(dir_.path() / ("ir_recv_" + std::to_string(k) + ".txt")) << "5A 1" << k << " C3\n";
    }
    // ./corridor3d as a shell script with the given body.
    void game_script(const std::string &body)
    {
        const fs::path path = dir_.path() / "corridor3d";
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    }

    bool start()
    {
        board_.start({TOUCHDESK_PATH}, dir_.path().string());
        return board_.wait_line(desktop_line);
    }
    // A stand-in game that prints a line, waits until let_game_end and
    // prints another: a touch sent in between surely came while it ran.
    void gated_game()
    {
        ASSERT_EQ(mkfifo((dir_.path() / "gate").c_str(), 0600), 0);
        game_script("echo game start; read go < gate; echo game end");
    }
    void let_game_end()
    {
        // An open for writing fails until the game waits at the gate.
        int fd = -1;
        ASSERT_TRUE(boardsim::wait_for(
            [&] { return (fd = open((dir_.path() / "gate").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; },
            Millis(5000)));
        EXPECT_EQ(write(fd, "\n", 1), 1);
        close(fd);
    }

    uint32_t rgb(int x, int y) { return board_.pixel(x, y) & 0xFFFFFF; }
    // The program's sleeps after its first `first`, in milliseconds.
    std::vector<double> sleeps_from(size_t first)
    {
        auto all = *board_.program_sleeps();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())));
        return all;
    }
    // Waits until the program asks for a sleep after its first `first` and
    // checks that every one since is a lift poll: it is then waiting for the
    // finger to lift, and draws nothing until it does.
    void expect_lift_wait(size_t first)
    {
        ASSERT_TRUE(boardsim::wait_for([&] { return !sleeps_from(first).empty(); }, Millis(5000)))
            << "no wait for a lift";
        for (double ms : sleeps_from(first))
            EXPECT_EQ(ms, lift_poll_ms);
    }
    int count_lines(const std::string &prefix)
    {
        const auto lines = board_.program().lines(Stream::out);
        return static_cast<int>(
            std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return l.rfind(prefix, 0) == 0; }));
    }

    // Waits for a desktop drawn with the frame around icon i (its right bar is
    // the last thing drawn), then checks the frame, its free ring and that no
    // other icon is framed.
    void expect_frame(int i, uint32_t under = bg_rgb)
    {
        const int cx = icon_cx[i];
        ASSERT_TRUE(board_.wait_pixel(cx + 53, icon_cy, white)) << "frame of icon " << i;
        EXPECT_EQ(rgb(cx - 54, icon_cy), white);
        EXPECT_EQ(rgb(cx - 52, icon_cy - 54), white);
        EXPECT_EQ(rgb(cx, icon_cy + 53), white);
        EXPECT_EQ(rgb(cx - 51, icon_cy), under) << "ring between frame and icon";
        EXPECT_EQ(rgb(cx + 54, icon_cy), under) << "outside the frame";
        for (int j = 0; j < 3; ++j) {
            if (j == i)
                continue;
            EXPECT_EQ(rgb(icon_cx[j] - 54, icon_cy), under) << "frame on icon " << j;
        }
    }
    // After a game the screen is cleared to black. One black corner only shows
    // that the clear has begun; the rows below may still hold the old desktop
    // and its frame, which a frame check would take for the desktop drawn again.
    void expect_black_after_game()
    {
        ASSERT_TRUE(board_.wait_pixel(5, 5, black));
        for (int cx : icon_cx)
            ASSERT_TRUE(board_.wait_pixel(cx + 53, icon_cy, black)) << "frame place of the icon at x " << cx;
        ASSERT_TRUE(board_.wait_pixel(799, 479, black));
    }
    // Opens the album by touch and waits until its pictures are loaded.
    bool open_album()
    {
        board_.tap(icon_cx[PHOTO], icon_cy);
        return board_.wait_line("→ Album") && board_.wait_line(album_loaded);
    }

    TempDir dir_{"desktop"};
    boardsim::SimBoard board_;
};

// Stays in C++: it takes the serial port away from the board, which no scenario word does.
TEST_F(Desktop, WorksByTouchWithoutTheSerialPort)
{
    board_.root().remove("/dev/ttySAC1");
    ASSERT_TRUE(start());
    // Standard error has a reader of its own: wait for the line, it may come
    // after the desktop's.
    EXPECT_TRUE(board_.wait_stderr("ttySAC1: No such file or directory"));
    ASSERT_TRUE(open_album());
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[0]));
}

// A code that comes in pieces close together is still one code (a stray byte
// older than the window is dropped: remote_stale_byte.scn).
// Stays in C++: load may part the pieces by more than the 250 ms window, which only the test's clock tells.
TEST_F(Desktop, RemoteCodeInPiecesIsOneCode)
{
    learn_remote();
    ASSERT_TRUE(start());
    const auto start = std::chrono::steady_clock::now();
    board_.ir_bytes({0x5A});
    ASSERT_TRUE(board_.wait_line("  ir: got 1 byte(s)"));
    board_.ir_bytes({0x12, 0xC3});
    ASSERT_TRUE(boardsim::wait_for(
        [&] { return count_lines("IR remote: btn[2] 5A12C3") == 1 || count_lines("  ir: dropped") == 1; },
        Millis(5000)));
    if (count_lines("  ir: dropped") == 1) {
        // Only a machine that held the program up for longer than the window
        // between the two pieces may do this.
        EXPECT_GT(std::chrono::steady_clock::now() - start, Millis(250)) << "pieces within the window were dropped";
        return;
    }
    expect_frame(IR);
}

// While the game runs the desktop takes no input: a tap meanwhile only ends
// the wait for a lift afterwards. A game that sees no touch leaves the screen
// black until one.
// Stays in C++: it holds the game at a FIFO gate, so a touch surely comes while the game runs.
TEST_F(Desktop, DesktopWaitsForTheGame)
{
    ASSERT_NO_FATAL_FAILURE(gated_game());
    ASSERT_TRUE(start());
    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("game start"));
    board_.tap(icon_cx[PHOTO], icon_cy);
    ASSERT_NO_FATAL_FAILURE(let_game_end());
    ASSERT_TRUE(board_.wait_line("game end"));
    expect_frame(GAME);

    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("game start"));
    ASSERT_NO_FATAL_FAILURE(let_game_end());
    ASSERT_TRUE(board_.wait_line("game end"));
    ASSERT_NO_FATAL_FAILURE(expect_black_after_game());
    ASSERT_NO_FATAL_FAILURE(expect_lift_wait(board_.program_sleeps()->size()));
    EXPECT_EQ(rgb(5, 5), black);
    board_.tap(free_x, free_y);
    expect_frame(GAME);

    board_.tap(icon_cx[PHOTO], icon_cy);
    ASSERT_TRUE(board_.wait_line("→ Album"));
    EXPECT_EQ(count_lines("→"), 3);
}

// On a board with only a DRM card the desktop gives the card's master up for
// the length of the game, puts nothing on the card meanwhile, and takes it
// back after.
// Stays in C++: it reads the card's records while the game is held at a gate.
TEST_F(Desktop, OnADrmCardTheGameHasTheCardToItself)
{
    board_.root().set_drm_card(boardsim::DrmCard{}, true);
    ASSERT_NO_FATAL_FAILURE(gated_game());
    ASSERT_TRUE(start());
    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("game start"));
    const auto records = [&] { return board_.root().drm_records(); };
    ASSERT_TRUE(boardsim::wait_for([&] { return records().back() == "dropmaster"; }, Millis(5000))) << records().back();
    const size_t lent = records().size();
    board_.tap(free_x, free_y);  // taken by nobody: the desktop waits in the shell
    ASSERT_NO_FATAL_FAILURE(let_game_end());
    ASSERT_TRUE(board_.wait_line("game end"));
    // The tap's lift ends the desktop's wait after the game: it is drawn
    // again, as the card shows it.
    expect_frame(GAME);
    const auto after = records();
    ASSERT_GT(after.size(), lent);
    EXPECT_EQ(after[lent], "setmaster") << "the first record after the game";
    EXPECT_EQ(std::count(after.begin(), after.end(), "dropmaster"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "setmaster"), 1);
}

// A game that leaves the display at 16 bits a pixel: the desktop asks for its
// own format back and is drawn as before; a driver that refuses to leave a
// palette mode is named in one line, and the desktop still answers touches
// (drawing nothing).
struct DriverCase {
    const char *name;
    boardsim::FbPut put;
    boardsim::FbGeometry left;
};

void PrintTo(const DriverCase &c, std::ostream *os)
{
    *os << c.name;
}

class DesktopAfterA16BitGame : public Desktop, public ::testing::WithParamInterface<DriverCase> { };

// Stays in C++: it sets the simulated driver to a 16-bit format that it switches from or refuses to leave.
TEST_P(DesktopAfterA16BitGame, GetsItsFormatBackOrSaysWhy)
{
    game_script("echo game ran");
    ASSERT_TRUE(start());
    board_.root().set_geometry(GetParam().left);
    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("game ran"));
    if (GetParam().put == boardsim::FbPut::accept) {
        board_.tap(free_x, free_y);
        expect_frame(GAME);
        EXPECT_TRUE(board_.program().lines(Stream::err).empty());
    } else {
        EXPECT_TRUE(board_.wait_stderr("fb_reset: the display has 8 bits per pixel (red at 0, green at 0, "
                                       "blue at 0), a palette or monochrome display; these programs draw 32-bit "
                                       "pixels with red at 16, green at 8, blue at 0, or convert them to 15 to 32 "
                                       "bits of true colour"));
        // The lift the desktop waits for after a game, then a tap it takes.
        board_.tap(free_x, free_y);
        ASSERT_TRUE(board_.wait_touch_read());
        board_.tap(icon_cx[PHOTO], icon_cy);
        EXPECT_TRUE(board_.wait_line("→ Album"));
    }
    EXPECT_EQ(board_.root().format_requests(), std::vector<boardsim::FbFormat>{boardsim::FbFormat{}});
}

INSTANTIATE_TEST_SUITE_P(Driver, DesktopAfterA16BitGame,
                         ::testing::Values(DriverCase{"Switches",
                                                      boardsim::FbPut::accept,
                                                      {800, 480, 1600, 1, 0, {16, 11, 5, 0}, boardsim::FbPut::accept}},
                                           DriverCase{"Refuses",
                                                      boardsim::FbPut::refuse,
                                                      {800, 480, 800, 1, 0, {8, 0, 0, 0}, boardsim::FbPut::refuse}}),
                         [](const auto &info) { return std::string(info.param.name); });

// The ignored signals of a /proc status text, or of a line "PREFIX HEX".
std::optional<unsigned long long> ignored_signals(const std::vector<std::string> &lines, const std::string &prefix)
{
    for (const auto &line : lines)
        if (line.starts_with(prefix))
            return std::stoull(line.substr(prefix.size()), nullptr, 16);
    return std::nullopt;
}

// touchdesk ignores SIGPIPE for its own log lines; the game starts as any
// program would, with it at its default, and touchdesk goes on ignoring it.
// Stays in C++: it swaps the game for a script that reads /proc, and reads touchdesk's own there.
TEST_F(Desktop, GameStartsWithSigpipeAtItsDefault)
{
    game_script("echo \"game ignores $(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\"");
    ASSERT_TRUE(start());
    board_.tap(icon_cx[GAME], icon_cy);
    std::optional<unsigned long long> game;
    ASSERT_TRUE(boardsim::wait_for(
        [&] { return (game = ignored_signals(board_.program().lines(Stream::out), "game ignores ")).has_value(); },
        Millis(5000)));
    constexpr unsigned long long sigpipe = 1ULL << (SIGPIPE - 1);
    EXPECT_EQ(*game & sigpipe, 0u) << "the game started with SIGPIPE ignored";
    board_.tap(free_x, free_y);
    expect_frame(GAME);
    // Under qemu-user the process's own dispositions are the emulator's.
    if (boardsim::launcher_prefix().empty()) {
        std::ifstream status("/proc/" + std::to_string(board_.program().pid()) + "/status");
        std::vector<std::string> lines;
        for (std::string line; std::getline(status, line);)
            lines.push_back(line);
        const auto own = ignored_signals(lines, "SigIgn:");
        ASSERT_TRUE(own);
        EXPECT_NE(*own & sigpipe, 0u) << "touchdesk no longer ignores SIGPIPE after the game";
    }
}

}  // namespace
