// The infrared screens on the simulated board, where a scenario cannot say it:
// code files that are links, FIFOs or folders, the files a failed save leaves,
// and the Learn page's own descriptor (the rest: tests/scenarios/ir_*).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "device.h"
#include "files.h"
#include "ir_app.h"
#include "model/sim_board.h"
#include "temp_dir.h"
#include "touch_sync.h"

namespace fs = std::filesystem;
using namespace boardsim;

namespace {

constexpr const char *menu_line = "[Send] [Recv] [Learn] [Back]";
constexpr uint32_t green = 0x00FF00;
constexpr uint32_t unlearned_box = 0x38383A;

// Menu button centres (all on row 260) and key centres.
constexpr int send_x = 160, recv_x = 320, learn_x = 480, back_x = 640, menu_y = 260;
struct Point {
    int x, y;
};
constexpr Point key_at[5] = {{400, 150}, {400, 330}, {300, 240}, {500, 240}, {400, 240}};
// Where each key's learned marker is centred.
constexpr Point marker_at[5] = {{435, 123}, {435, 303}, {335, 213}, {535, 213}, {420, 218}};
constexpr Point mode_at{400, 430};

class IrScreens : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }

    void with_pictures()
    {
        fs::create_directories(dir_.path() / "icon");
        for (const char *name : {"bg_page.bmp", "bar_top.bmp"})
            fs::copy_file(fs::path(ASSET_ICON_DIR) / name, dir_.path() / "icon" / name);
    }
    void write_code(const std::string &name, const std::string &text) { write_file(dir_.path() / name, text); }
    fs::path file(const std::string &name) const { return dir_.path() / name; }
    // What the working directory holds (with recursive, its folders' files
    // too, as relative paths), sorted.
    std::vector<std::string> work_files(bool recursive = false) const
    {
        std::vector<std::string> files;
        const auto add = [&](const fs::directory_entry &entry) {
            files.push_back(entry.path().lexically_relative(dir_.path()).string());
        };
        if (recursive)
            std::for_each(fs::recursive_directory_iterator(dir_.path()), fs::recursive_directory_iterator(), add);
        else
            std::for_each(fs::directory_iterator(dir_.path()), fs::directory_iterator(), add);
        std::sort(files.begin(), files.end());
        return files;
    }

    void start()
    {
        board_.start({TOUCHDESK_PATH}, dir_.path().string());
        ASSERT_TRUE(board_.wait_line("IR app init OK")) << board_.program().last_line(Stream::err);
    }

    void expect_line(const std::string &text)
    {
        ASSERT_TRUE(board_.wait_line(text))
            << "waiting for \"" << text << "\"; last line \"" << board_.program().last_line(Stream::out) << "\"";
    }

    // Opens the application from the desktop's IR icon; it then waits for
    // the next lift before it shows the menu. The pause lets the desktop's own
    // wait take the icon tap's lift first, so the next touch reaches the
    // application's entry wait.
    void reach_entry()
    {
        board_.tap(640, 260);
        expect_line("→ IR");
        ASSERT_TRUE(touch_settled(board_));
    }
    void open_ir()
    {
        reach_entry();
        board_.tap(700, 470);
        expect_line("=== Infrared ===");
        expect_line(menu_line);
    }
    void leave_ir()
    {
        board_.tap(back_x, menu_y);
        expect_line("IR exit");
        ASSERT_TRUE(touch_settled(board_));  // the desktop took the lift
    }
    void open_page(int x, const std::string &title)
    {
        board_.tap(x, menu_y);
        expect_line("=== " + title + " ===");
        // The rest of the tap is read by the page's own loop, after its set-up.
        ASSERT_TRUE(touch_settled(board_));
    }
    // On the Learn page in send mode: picks key k and plays its code.
    void learn_send_key(int k, const std::array<uint8_t, 3> &c)
    {
        board_.tap(key_at[k].x, key_at[k].y);
        expect_line("Learn(SEND): waiting IR for btn " + std::to_string(k) + "...");
        board_.ir_send(c[0], c[1], c[2]);
        char line[64];
        snprintf(line, sizeof line, "  Learned SEND btn %d: %02X %02X %02X", k, c[0], c[1], c[2]);
        expect_line(line);
    }
    void to_menu()
    {
        board_.tap(400, 20);
        expect_line("=== Infrared ===");
        expect_line(menu_line);
    }

    std::vector<std::string> lines() { return board_.program().lines(Stream::out); }
    size_t count_prefix(const std::string &prefix)
    {
        const auto all = lines();
        return std::count_if(all.begin(), all.end(), [&](const std::string &l) { return l.starts_with(prefix); });
    }
    // The first line after the last one equal to text, skipping the framing's
    // own byte counts.
    std::string line_after(const std::string &text)
    {
        const auto all = lines();
        const auto it = std::find(all.rbegin(), all.rend(), text);
        if (it == all.rend())
            return "(no line \"" + text + "\")";
        for (auto next = it.base(); next != all.end(); ++next)
            if (!next->starts_with("  ir: got"))
                return *next;
        return "(nothing after \"" + text + "\")";
    }

    std::vector<Tone> tones() { return board_.outputs().tones(); }
    // Waits until count tones have finished and returns them all.
    std::vector<Tone> wait_tones(size_t count)
    {
        wait_for([&] { return tones().size() >= count; }, Millis(5000));
        return tones();
    }

    uint32_t rgb(Point p) { return board_.pixel(p.x, p.y) & 0xFFFFFF; }
    bool wait_rgb(Point p, uint32_t color) { return board_.wait_pixel(p.x, p.y, color); }
    // How many of the program's descriptors are open on the serial port.
    size_t port_fds()
    {
        const fs::path port = fs::canonical(board_.root().host("/dev/ttySAC1"));
        const fs::path fds = "/proc/" + std::to_string(board_.program().pid()) + "/fd";
        std::error_code ec;
        size_t n = 0;
        for (const auto &entry : fs::directory_iterator(fds, ec))
            n += fs::read_symlink(entry.path(), ec) == port;
        return n;
    }
    bool wait_port_fds(size_t n)
    {
        return wait_for([&] { return port_fds() == n; }, Millis(2000));
    }

    TempDir dir_{"e2e-ir"};  // outlives the board, so the program is gone before it is removed
    SimBoard board_;
};

// The program times its tones with sleeps, and the board records what it
// asked for: a tone is checked exactly, the wall clock only loosely (at least
// what was slept, at most 5 s more), however busy the machine.
constexpr double learn_tone_ms = 100;

void expect_tone(const Tone &t, double nominal, const char *what)
{
    ASSERT_TRUE(t.programmed()) << what << ": its sleeps were not recorded";
    EXPECT_TRUE(boardsim::lasted(t.programmed(), t.length(), nominal, 5000, 0))
        << what << ": " << *t.programmed() << " ms as programmed, sounded for " << t.length() << " ms";
}

// ---- Learn page ------------------------------------------------------------

// Stays in C++: it lists the working folder for leftover temporary files, whose names carry the program's id.
TEST_F(IrScreens, LearnReportsACodeFileItCannotSaveAndKeepsTheSlot)
{
    with_pictures();
    fs::create_directory(file("ir_recv_0.txt"));  // this code file cannot be saved
    write_code("ir_recv_3.txt", "E1 E2 E3\n");
    start();
    open_ir();
    open_page(learn_x, "Learn · Send");
    learn_send_key(KEY_UP, {0xAA, 0xBB, 0xCC});
    board_.tap(mode_at.x, mode_at.y);
    expect_line("Learn mode: RECV");

    // A file that cannot be written: an error line, the table unchanged, the tone.
    const size_t tones_before = wait_tones(1).size();
    board_.tap(key_at[KEY_UP].x, key_at[KEY_UP].y);
    expect_line("Learn(RECV): waiting IR for btn 0...");
    board_.ir_send(0xF1, 0xF2, 0xF3);
    ASSERT_TRUE(wait_for([&] { return count_prefix("  Learn: cannot save ir_recv_0.txt: ") == 1; }, Millis(5000)))
        << board_.program().last_line(Stream::out);
    EXPECT_EQ(count_prefix("  Learned RECV btn 0"), 0u);
    expect_tone(wait_tones(tones_before + 1).at(tones_before), learn_tone_ms, "learn tone");
    EXPECT_NE(rgb(marker_at[KEY_UP]), green);
    EXPECT_TRUE(fs::is_directory(file("ir_recv_0.txt")));
    const std::vector<std::string> want_files = {"icon", "ir_recv_0.txt", "ir_recv_3.txt", "ir_send_0.txt"};
    EXPECT_EQ(work_files(), want_files) << "no temporary files left behind";

    // The Receive page does not know the failed code.
    to_menu();
    open_page(recv_x, "Receive");
    EXPECT_TRUE(wait_rgb({50, 100}, unlearned_box));
    board_.ir_send(0xF1, 0xF2, 0xF3);
    expect_line("IR RX: F1 F2 F3");
    board_.ir_send(0xE1, 0xE2, 0xE3);
    expect_line("  → matched recv[3]");
    EXPECT_EQ(line_after("IR RX: F1 F2 F3"), "IR RX: E1 E2 E3");
}

// Stays in C++: its code files are a FIFO, links and folders, which set-up lines cannot lay out.
TEST_F(IrScreens, CodeFilesThatAreNotRegularFilesLeaveTheirSlotsUnlearned)
{
    // A FIFO (no writer: a plain open would wait for one for good), a link to
    // one, a folder and a link to a folder; beside them a link to a real code
    // file, which loads.
    ASSERT_EQ(mkfifo(file("pipe").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(file("ir_send_0.txt").c_str(), 0644), 0);
    fs::create_symlink("pipe", file("ir_recv_0.txt"));
    fs::create_directory(file("ir_send_1.txt"));
    fs::create_directory(file("codes"));
    fs::create_symlink("codes", file("ir_recv_1.txt"));
    write_code("codes/send2", "21 22 23\n");
    fs::create_symlink("codes/send2", file("ir_send_2.txt"));
    start();
    expect_line("Desktop init OK");
    expect_line("Desktop: touch Photo(left) or IR(right) icon");
    open_ir();
    open_page(send_x, "Send");
    EXPECT_TRUE(wait_rgb(marker_at[KEY_LT], green));
    EXPECT_NE(rgb(marker_at[KEY_UP]), green);
    EXPECT_NE(rgb(marker_at[KEY_DN]), green);
    board_.tap(key_at[KEY_UP].x, key_at[KEY_UP].y);
    board_.tap(key_at[KEY_LT].x, key_at[KEY_LT].y);
    expect_line("IR TX: 21 22 23");
    EXPECT_EQ(count_prefix("IR TX:"), 1u) << "an unlearned key sent";
    to_menu();
    open_page(recv_x, "Receive");
    EXPECT_TRUE(wait_rgb({50, 100}, unlearned_box));
    EXPECT_EQ(rgb({50, 190}), unlearned_box);
    to_menu();
}

// Stays in C++: it lays out links and an owner-only file and checks their targets and mode afterwards.
TEST_F(IrScreens, LearnKeepsLinksAndModesAndDropsAStaleByte)
{
    // Key 0's code file is a link to where the codes are kept, key 1's is
    // readable by its owner only.
    fs::create_directory(file("store"));
    write_code("store/send0", "11 22 33\n");
    fs::create_symlink("store/send0", file("ir_send_0.txt"));
    write_code("ir_send_1.txt", "11 22 33\n");
    fs::permissions(file("ir_send_1.txt"), fs::perms::owner_read | fs::perms::owner_write);
    start();
    open_ir();
    open_page(learn_x, "Learn · Send");

    learn_send_key(KEY_UP, {0xAA, 0xBB, 0xCC});
    learn_send_key(KEY_DN, {0xDD, 0xEE, 0xFF});

    EXPECT_TRUE(fs::is_symlink(file("ir_send_0.txt")));
    EXPECT_EQ(fs::read_symlink(file("ir_send_0.txt")), "store/send0");
    EXPECT_EQ(read_file(file("store/send0")), "AA BB CC\n");
    EXPECT_EQ(read_file(file("ir_send_1.txt")), "DD EE FF\n");
    EXPECT_EQ(fs::status(file("ir_send_1.txt")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // A stray byte, then 300 ms later the remote's code: the code alone is
    // learned.
    board_.tap(key_at[KEY_LT].x, key_at[KEY_LT].y);
    expect_line("Learn(SEND): waiting IR for btn 2...");
    board_.ir_bytes({0x77});
    expect_line("  ir: got 1 byte(s)");
    // Longer than the 250 ms the program allows between a code's pieces, on
    // its own clock: a busy machine only makes the byte staler.
    std::this_thread::sleep_for(Millis(300));
    // Two more passes of the page's loop, so a read of the port has found the
    // line empty since: only then is the byte known to be stale.
    ASSERT_TRUE(board_.wait_touch_read());
    ASSERT_TRUE(board_.wait_touch_read());
    board_.ir_send(0xC1, 0xC2, 0xC3);
    expect_line("  ir: dropped 1 stale byte(s)");
    expect_line("  ir: got 3 byte(s)");
    expect_line("  Learned SEND btn 2: C1 C2 C3");
    EXPECT_EQ(read_file(file("ir_send_2.txt")), "C1 C2 C3\n");

    EXPECT_EQ(work_files(true),
              (std::vector<std::string>{"ir_send_0.txt", "ir_send_1.txt", "ir_send_2.txt", "store", "store/send0"}))
        << "no temporary files left behind";
    to_menu();
}

// Stays in C++: it counts the program's descriptors on the port in /proc.
TEST_F(IrScreens, LearnPageHoldsItsOwnPortDescriptorWhileItShows)
{
    start();
    open_ir();
    EXPECT_EQ(port_fds(), 1u);
    open_page(learn_x, "Learn · Send");
    EXPECT_TRUE(wait_port_fds(2)) << "the Learn page opens its own descriptor";
    to_menu();
    EXPECT_TRUE(wait_port_fds(1)) << "and closes it on leaving";
    leave_ir();
    open_ir();
    open_page(learn_x, "Learn · Send");
    EXPECT_TRUE(wait_port_fds(2));
    to_menu();
    EXPECT_TRUE(wait_port_fds(1));
}

}  // namespace
