// touchdesk end to end on the simulated board: start-up, the desktop with and
// without its pictures, touch and remote navigation with the selection frame,
// the album in both variants, and the game started through the shell.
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
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "model/bmp_file.h"
#include "model/sim_board.h"
#include "temp_dir.h"
#include "touch_sync.h"

namespace fs = std::filesystem;
using boardsim::Millis;
using boardsim::Stream;

namespace {

constexpr uint32_t bg_rgb = 0x203040;
constexpr uint32_t fallback_rgb = 0x1C1C1E;
constexpr uint32_t white = 0xFFFFFF;
constexpr uint32_t black = 0x000000;
constexpr std::array<uint32_t, 3> icon_rgb = {0x00A0FF, 0xA000FF, 0xFF8000};
constexpr std::array<uint32_t, 3> photo_rgb = {0xCC2222, 0x22CC22, 0x2222CC};
constexpr std::array<int, 3> icon_cx = {160, 400, 640};
constexpr int icon_cy = 260;
enum Icon { PHOTO, GAME, IR };
enum Key { UP, DN, LT, RT, OK };

constexpr const char *desktop_line = "Desktop: touch Photo(left) or IR(right) icon";
constexpr const char *album_loaded = "Album[2]: images/photo_3.bmp (200x120)";
constexpr const char *ir_menu_line = "[Send] [Recv] [Learn] [Back]";
// The albums's small pictures show at the centre, where the desktop has the
// Game icon; the free spot lies outside every icon and picture.
constexpr int mid_x = 400, mid_y = 240;
constexpr int free_x = 60, free_y = 420;
// The IR menu's BACK button lies where the desktop's IR icon is.
constexpr int back_x = 640, back_y = 260;
// The program's pauses: a poll while it waits for a lift, one after each
// remote step in the album.
constexpr double lift_poll_ms = 20;
constexpr double album_pause_ms = 50;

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
    // The stand-in game of the run directory, started from there (in a cross
    // build it is itself a script beside the ARM binary).
    void real_game() { game_script(std::string("exec '") + BOARD_RUN_DIR + "/corridor3d'"); }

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

    static std::string key_line(int k)
    {
        char line[64];
        std::snprintf(line, sizeof line, "IR remote: btn[%d] 5A1%dC3", k, k);
        return line;
    }
    bool key(int k)
    {
        board_.ir_send(0x5A, static_cast<uint8_t>(0x10 + k), 0xC3);
        return board_.wait_line(key_line(k));
    }
    uint32_t rgb(int x, int y) { return board_.pixel(x, y) & 0xFFFFFF; }
    // The program's sleeps after its first `first`, in milliseconds.
    std::vector<double> sleeps_from(size_t first)
    {
        auto all = board_.program_sleeps();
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
    // The IR application waits for a lift on entry; then BACK leaves it.
    void leave_ir()
    {
        board_.tap(free_x, free_y);
        ASSERT_TRUE(board_.wait_line(ir_menu_line));
        board_.tap(back_x, back_y);
        ASSERT_TRUE(board_.wait_line("IR exit"));
    }
    void swipe_h(int dx, int y = 300) { board_.swipe(mid_x - dx / 2, y, mid_x + dx - dx / 2, y); }

    TempDir dir_{"desktop"};
    boardsim::SimBoard board_;
};

TEST_F(Desktop, StartsInOrderWithPicturesAndNoFrame)
{
    ASSERT_TRUE(start());
    const auto lines = board_.program().lines(Stream::out);
    const auto at = [&](const char *text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
    EXPECT_LT(at("IR app init OK"), at("Desktop init OK"));
    EXPECT_LT(at("Desktop init OK"), at(desktop_line));
    EXPECT_LT(at(desktop_line), static_cast<std::ptrdiff_t>(lines.size()));

    EXPECT_TRUE(board_.wait_pixel(5, 5, bg_rgb));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rgb(icon_cx[i] - 50, icon_cy - 50), icon_rgb[i]);
        EXPECT_EQ(rgb(icon_cx[i] + 49, icon_cy + 49), icon_rgb[i]);
        EXPECT_EQ(rgb(icon_cx[i] - 54, icon_cy), bg_rgb) << "nothing is selected at start";
    }
    for (const auto &line : board_.program().lines(Stream::err))
        EXPECT_EQ(line.rfind("ttySAC1", 0), std::string::npos) << line;
}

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

// No background and no Game icon: the fallback colour shows, and the Game
// icon still opens (here with no game program: the shell complains) and
// gets its frame.
TEST_F(Desktop, MissingPicturesAndMissingGame)
{
    fs::remove(dir_.path() / "icon/background.bmp");
    fs::remove(dir_.path() / "icon/game_icon.bmp");
    ASSERT_TRUE(start());
    EXPECT_TRUE(board_.wait_pixel(5, 5, fallback_rgb));
    EXPECT_EQ(rgb(799, 479), fallback_rgb);
    EXPECT_EQ(rgb(icon_cx[GAME], icon_cy), fallback_rgb);
    EXPECT_EQ(rgb(icon_cx[PHOTO], icon_cy), icon_rgb[PHOTO]);

    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("→ Game"));
    EXPECT_TRUE(boardsim::wait_for(
        [&] {
            const auto err = board_.program().lines(Stream::err);
            return std::any_of(err.begin(), err.end(), [](const std::string &l) {
                return l.find("./corridor3d") != std::string::npos && l.find("not found") != std::string::npos;
            });
        },
        Millis(5000)));
    EXPECT_TRUE(board_.wait_pixel(5, 5, black));
    board_.tap(free_x, free_y);
    expect_frame(GAME, fallback_rgb);
    EXPECT_EQ(rgb(icon_cx[GAME], icon_cy), fallback_rgb);

    ASSERT_TRUE(open_album());
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[0]));
}

// Whichever icon is tapped is framed once its entry has returned.
class DesktopTap : public Desktop, public ::testing::WithParamInterface<int> { };

TEST_P(DesktopTap, IconIsFramedAfterItsEntry)
{
    const int icon = GetParam();
    game_script("echo game ran");
    ASSERT_TRUE(start());
    board_.tap(icon_cx[icon], icon_cy);
    switch (icon) {
    case PHOTO:
        ASSERT_TRUE(board_.wait_line(album_loaded));
        board_.tap(mid_x, 20);
        break;
    case GAME:
        ASSERT_TRUE(board_.wait_line("→ Game"));
        ASSERT_TRUE(board_.wait_line("game ran"));
        board_.tap(free_x, free_y);
        break;
    case IR:
        ASSERT_TRUE(board_.wait_line("→ IR"));
        // Past the desktop's own wait for the lift, which would take the next tap too.
        ASSERT_TRUE(touch_settled(board_));
        ASSERT_NO_FATAL_FAILURE(leave_ir());
        break;
    }
    expect_frame(icon);
}

INSTANTIATE_TEST_SUITE_P(Icons, DesktopTap, ::testing::Values(PHOTO, GAME, IR));

TEST_F(Desktop, FingerSlidingOntoAnIconOpensIt)
{
    ASSERT_TRUE(start());
    board_.press(icon_cx[PHOTO] + 90, icon_cy);
    board_.move(icon_cx[PHOTO] + 70, icon_cy);
    board_.move(icon_cx[PHOTO] + 50, icon_cy);  // the button's right edge
    ASSERT_TRUE(board_.wait_line("→ Album"));
    board_.release();
    ASSERT_TRUE(board_.wait_line(album_loaded));
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[0]));
    EXPECT_EQ(count_lines("Desktop swipe"), 0);
}

// Only a release more than 30 px away, more across than up or down, reports
// a swipe; none of them changes the selection.
TEST_F(Desktop, SwipeLineOnlyForLongHorizontalMoves)
{
    ASSERT_TRUE(start());
    const struct {
        int dx, dy;
    } moves[] = {{-40, 10}, {30, 0}, {-35, 35}, {35, -34}, {-30, 5}, {31, 0}};
    for (const auto &m : moves)
        board_.swipe(300, 400, 300 + m.dx, 400 + m.dy);
    board_.tap(free_x, free_y);  // no swipe, and a touch that never moved
    board_.swipe(200, 420, 600, 420);
    ASSERT_TRUE(board_.wait_line("Desktop swipe: LEFT"));
    ASSERT_TRUE(board_.wait_line("Desktop swipe: RIGHT"));
    ASSERT_TRUE(board_.wait_line("Desktop swipe: RIGHT"));
    ASSERT_TRUE(board_.wait_line("Desktop swipe: RIGHT"));
    EXPECT_EQ(count_lines("Desktop swipe"), 4);
    EXPECT_EQ(count_lines("→"), 0);
    EXPECT_EQ(rgb(icon_cx[PHOTO] - 54, icon_cy), bg_rgb);
}

// Swipes step both ways with wrap-around; a press at row 44 stays, one in
// rows 0..43 leaves, but only once the finger is lifted.
TEST_F(Desktop, AlbumByTouchSwipesAndLeavesFromTheTopBand)
{
    ASSERT_TRUE(start());
    ASSERT_TRUE(open_album());
    const struct {
        int dx;
        size_t shown;
    } steps[] = {{-300, 1}, {-300, 2}, {-300, 0}, {300, 2}, {300, 1}, {-30, 1}, {40, 0}};
    for (const auto &s : steps) {
        swipe_h(s.dx);
        EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[s.shown])) << "after a swipe of " << s.dx;
    }
    board_.tap(700, 44);
    swipe_h(-300);
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[1])) << "a press at row 44 left the album";

    const size_t before_press = board_.program_sleeps().size();
    board_.press(700, 43);
    ASSERT_NO_FATAL_FAILURE(expect_lift_wait(before_press));
    EXPECT_EQ(rgb(mid_x, mid_y), photo_rgb[1]) << "left before the lift";
    board_.release();
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, icon_rgb[GAME]));
    expect_frame(PHOTO);
    EXPECT_EQ(count_lines("Desktop swipe"), 0);

    // Back on the desktop, with no touch in progress.
    board_.swipe(300, 420, 200, 420);
    EXPECT_TRUE(board_.wait_line("Desktop swipe: LEFT"));
}

// With no first picture the desktop stays until a step reaches one; a finger
// sliding up into the top band leaves.
TEST_F(Desktop, AlbumWithoutItsFirstPhoto)
{
    fs::remove(photo(0));
    ASSERT_TRUE(start());
    board_.tap(icon_cx[PHOTO], icon_cy);
    ASSERT_TRUE(board_.wait_line("Album[0]: FAILED to load images/photo_1.bmp"));
    ASSERT_TRUE(board_.wait_line(album_loaded));
    // Once the album's loop has read a touch to its end, it is past showing
    // the first entry.
    board_.tap(free_x, free_y);
    ASSERT_TRUE(touch_settled(board_));
    EXPECT_EQ(rgb(mid_x, mid_y), icon_rgb[GAME]);
    swipe_h(-300);
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[1]));
    swipe_h(300);  // onto the empty entry: the picture stays
    swipe_h(300);
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[2]));

    board_.swipe(300, 300, 300, 20);
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, icon_rgb[GAME]));
    EXPECT_EQ(count_lines("Desktop swipe"), 0);
}

// LT/RT move the frame without wrapping; OK with nothing selected, UP and DN
// do nothing.
TEST_F(Desktop, RemoteMovesTheSelectionWithoutWrapping)
{
    learn_remote();
    ASSERT_TRUE(start());
    for (int k : {OK, UP, DN})
        ASSERT_TRUE(key(k));
    ASSERT_TRUE(key(LT));
    expect_frame(IR);
    ASSERT_TRUE(key(RT));  // stays on IR
    ASSERT_TRUE(key(LT));
    expect_frame(GAME);
    ASSERT_TRUE(key(LT));
    expect_frame(PHOTO);
    ASSERT_TRUE(key(LT));  // stays on Photo
    ASSERT_TRUE(key(RT));
    expect_frame(GAME);
    EXPECT_EQ(count_lines("→"), 0);
    EXPECT_EQ(count_lines("Album["), 0);
}

// A stray byte on the line before a key (noise, or what is left of a lost
// code): the key's code 300 ms later is framed afresh and still moves the
// selection. A code in pieces close together is still one code.
TEST_F(Desktop, StaleByteBeforeARemoteKeyIsDropped)
{
    learn_remote();
    ASSERT_TRUE(start());
    board_.ir_bytes({0x77});
    ASSERT_TRUE(board_.wait_line("  ir: got 1 byte(s)"));
    // Longer than the program's 250 ms window on its own clock; load only
    // makes it longer.
    std::this_thread::sleep_for(Millis(300));
    // Two more passes of the desktop's loop, so a read of the port has found
    // the line empty since: only then is the byte known to be stale.
    ASSERT_TRUE(board_.wait_touch_idle());
    ASSERT_TRUE(board_.wait_touch_idle());
    ASSERT_TRUE(key(LT));
    EXPECT_EQ(count_lines("  ir: dropped 1 stale byte(s)"), 1);
    expect_frame(IR);

    const auto start = std::chrono::steady_clock::now();
    board_.ir_bytes({0x5A});
    ASSERT_TRUE(board_.wait_line("  ir: got 1 byte(s)"));
    board_.ir_bytes({0x12, 0xC3});
    ASSERT_TRUE(boardsim::wait_for(
        [&] { return count_lines("IR remote: btn[2] 5A12C3") == 2 || count_lines("  ir: dropped") == 2; },
        Millis(5000)));
    if (count_lines("  ir: dropped") == 2) {
        // Only a machine that held the program up for longer than the window
        // between the two pieces may do this.
        EXPECT_GT(std::chrono::steady_clock::now() - start, Millis(250)) << "pieces within the window were dropped";
        return;
    }
    expect_frame(GAME);
}

// OK opens the selected entry: the album steps with LT/RT only and is left
// with UP (its picture stays until a lift), the game, the IR application.
TEST_F(Desktop, RemoteOpensEachEntry)
{
    learn_remote();
    game_script("echo game ran");
    ASSERT_TRUE(start());
    ASSERT_TRUE(key(RT));
    expect_frame(PHOTO);

    ASSERT_TRUE(key(OK));
    ASSERT_TRUE(board_.wait_line(album_loaded));
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[0]));
    swipe_h(-300);  // no swipes in this variant
    const std::pair<int, size_t> steps[] = {{LT, 1}, {RT, 0}, {RT, 2}, {LT, 0}, {LT, 1}};
    for (const auto &[k, shown] : steps) {
        ASSERT_TRUE(key(k));
        EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, photo_rgb[shown])) << "key " << k;
    }
    ASSERT_TRUE(key(UP));
    // UP leaves without a pause, into the wait for a lift.
    ASSERT_NO_FATAL_FAILURE(expect_lift_wait(board_.program_sleeps().size()));
    EXPECT_EQ(rgb(mid_x, mid_y), photo_rgb[1]) << "left before the lift";
    board_.tap(free_x, free_y);
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, icon_rgb[GAME]));
    expect_frame(PHOTO);
    EXPECT_EQ(count_lines("→"), 0);

    ASSERT_TRUE(key(RT));
    ASSERT_TRUE(key(OK));
    ASSERT_TRUE(board_.wait_line("→ Game (remote)"));
    ASSERT_TRUE(board_.wait_line("game ran"));
    // The old desktop with this frame stays until the game has ended; then
    // the screen is cleared, the frame too, so the one found after the lift
    // is the new desktop's, drawn once stale remote input was discarded.
    ASSERT_NO_FATAL_FAILURE(expect_black_after_game());
    board_.tap(free_x, free_y);
    expect_frame(GAME);

    ASSERT_TRUE(key(RT));
    ASSERT_TRUE(key(OK));
    ASSERT_NO_FATAL_FAILURE(leave_ir());
    expect_frame(IR);
    EXPECT_EQ(count_lines("→ IR"), 0);
}

// Each LT or RT in the album is followed by one 50 ms pause; UP leaves
// without one, into the wait for a lift. Sent in one write behind the OK,
// every key is there when the album starts, so its key loop takes them all
// (a key that comes later may fall to the one poll that takes it without a
// pause).
TEST_F(Desktop, AlbumPausesAfterEachRemoteStep)
{
    learn_remote();
    ASSERT_TRUE(start());
    ASSERT_TRUE(key(RT));
    expect_frame(PHOTO);
    const size_t before = board_.program_sleeps().size();
    const int keys[] = {OK, LT, LT, RT, UP};
    std::vector<uint8_t> bytes;
    for (int k : keys)
        bytes.insert(bytes.end(), {0x5A, static_cast<uint8_t>(0x10 + k), 0xC3});
    board_.ir_bytes(bytes);
    for (int k : keys)
        ASSERT_TRUE(board_.wait_line(key_line(k)));
    ASSERT_TRUE(boardsim::wait_for([&] { return sleeps_from(before).size() > 3; }, Millis(5000)));
    const auto sleeps = sleeps_from(before);
    EXPECT_EQ(std::vector<double>(sleeps.begin(), sleeps.begin() + 3), std::vector<double>(3, album_pause_ms));
    EXPECT_TRUE(std::all_of(sleeps.begin() + 3, sleeps.end(), [](double ms) { return ms == lift_poll_ms; }))
        << "after UP only lift polls";
    EXPECT_EQ(rgb(mid_x, mid_y), photo_rgb[1]) << "left before the lift";
    board_.tap(free_x, free_y);
    EXPECT_TRUE(board_.wait_pixel(mid_x, mid_y, icon_rgb[GAME]));
    expect_frame(PHOTO);
}

// The stand-in game takes the screen; after it the screen is black until the
// finger that ended it is lifted, then the desktop comes back.
TEST_F(Desktop, GameThenBlackUntilTheLift)
{
    real_game();
    ASSERT_TRUE(start());
    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("→ Game"));
    ASSERT_TRUE(board_.wait_line("corridor3d: started"));
    board_.press(700, 20);
    ASSERT_TRUE(board_.wait_line("corridor3d: ended"));
    ASSERT_NO_FATAL_FAILURE(expect_black_after_game());
    ASSERT_NO_FATAL_FAILURE(expect_lift_wait(board_.program_sleeps().size()));
    EXPECT_EQ(rgb(icon_cx[GAME] + 53, icon_cy), black);
    board_.release();
    expect_frame(GAME);
}

// While the game runs the desktop takes no input: a tap meanwhile only ends
// the wait for a lift afterwards. A game that sees no touch leaves the screen
// black until one.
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
    ASSERT_NO_FATAL_FAILURE(expect_lift_wait(board_.program_sleeps().size()));
    EXPECT_EQ(rgb(5, 5), black);
    board_.tap(free_x, free_y);
    expect_frame(GAME);

    board_.tap(icon_cx[PHOTO], icon_cy);
    ASSERT_TRUE(board_.wait_line("→ Album"));
    EXPECT_EQ(count_lines("→"), 3);
}

// A game that leaves the display at 16 bits a pixel: the desktop asks for its
// own format back and is drawn as before; a driver that refuses is named in
// one line, and the desktop still answers touches (drawing nothing).
struct DriverCase {
    const char *name;
    boardsim::FbPut put;
};

void PrintTo(const DriverCase &c, std::ostream *os)
{
    *os << c.name;
}

class DesktopAfterA16BitGame : public Desktop, public ::testing::WithParamInterface<DriverCase> { };

TEST_P(DesktopAfterA16BitGame, GetsItsFormatBackOrSaysWhy)
{
    game_script("echo game ran");
    ASSERT_TRUE(start());
    board_.root().set_geometry({800, 480, 1600, 1, 0, {16, 11, 5, 0}, GetParam().put});
    board_.tap(icon_cx[GAME], icon_cy);
    ASSERT_TRUE(board_.wait_line("game ran"));
    if (GetParam().put == boardsim::FbPut::accept) {
        board_.tap(free_x, free_y);
        expect_frame(GAME);
        EXPECT_TRUE(board_.program().lines(Stream::err).empty());
    } else {
        EXPECT_TRUE(board_.wait_stderr("fb_reset: the display has 16 bits per pixel (red at 11, green at 5, "
                                       "blue at 0); these programs draw 32-bit pixels with red at 16, green at 8, "
                                       "blue at 0"));
        // The lift the desktop waits for after a game, then a tap it takes.
        board_.tap(free_x, free_y);
        ASSERT_TRUE(board_.wait_touch_idle());
        board_.tap(icon_cx[PHOTO], icon_cy);
        EXPECT_TRUE(board_.wait_line("→ Album"));
    }
    EXPECT_EQ(board_.root().format_requests(), std::vector<boardsim::FbFormat>{boardsim::FbFormat{}});
}

INSTANTIATE_TEST_SUITE_P(Driver, DesktopAfterA16BitGame,
                         ::testing::Values(DriverCase{"Switches", boardsim::FbPut::accept},
                                           DriverCase{"Refuses", boardsim::FbPut::refuse}),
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
