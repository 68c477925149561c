// The infrared screens on the simulated board: the entry wait, the menu, the
// Send, Receive and Learn pages with their frames, tones, boxes, LEDs and code
// files, with and without the page pictures.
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
#include "picture.h"
#include "temp_dir.h"
#include "touch_sync.h"

namespace fs = std::filesystem;
using namespace boardsim;

namespace {

constexpr const char *menu_line = "[Send] [Recv] [Learn] [Back]";
constexpr uint32_t green = 0x00FF00;
constexpr uint32_t learned_box = 0x34C759;
constexpr uint32_t unlearned_box = 0x38383A;
constexpr uint32_t box_line = 0x2C2C2E;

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
    std::vector<uint32_t> mode_button_pixels()
    {
        std::vector<uint32_t> px;
        for (int y = 411; y < 449; ++y)
            for (int x = 320; x < 480; ++x)
                px.push_back(rgb({x, y}));
        return px;
    }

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

    void ir_code(const std::array<uint8_t, 3> &c) { board_.ir_send(c[0], c[1], c[2]); }

    TempDir dir_{"e2e-ir"};  // outlives the board, so the program is gone before it is removed
    SimBoard board_;
};

// The program times its tones with sleeps, and the board records what it
// asked for: a tone and a gap are checked exactly, the wall clock only
// loosely (at least what was slept, at most 5 s more), however busy the
// machine.
constexpr double send_tone_ms = 50, learn_tone_ms = 100;
constexpr double rx_tone_ms = 80, rx_gap_ms = 40, match_tone_ms = 200;

void expect_lasted(std::optional<double> programmed, double wall, double nominal, const char *what)
{
    ASSERT_TRUE(programmed) << what << ": its sleeps were not recorded";
    EXPECT_TRUE(boardsim::lasted(programmed, wall, nominal, 5000, 0))
        << what << ": " << *programmed << " ms as programmed, sounded for " << wall << " ms";
}

void expect_tone(const Tone &t, double nominal, const char *what)
{
    expect_lasted(t.programmed(), t.length(), nominal, what);
}

void expect_gap(const Tone &before, const Tone &after, double nominal, const char *what)
{
    expect_lasted(boardsim::programmed_gap(before, after), boardsim::gap_length(before, after), nominal, what);
}

// ---- entry wait, menu and page frames --------------------------------------

class IrScreensPictures : public IrScreens, public ::testing::WithParamInterface<bool> { };

TEST_P(IrScreensPictures, EntryWaitsForALiftThenMenuOpensEveryPage)
{
    const bool pictures = GetParam();
    if (pictures)
        with_pictures();
    const Picture bar(fs::path(ASSET_ICON_DIR) / "bar_top.bmp"), bg(fs::path(ASSET_ICON_DIR) / "bg_page.bmp");
    const auto bar_color = [&](uint32_t fallback) { return pictures ? bar.at(5, 5) : fallback; };
    const Point bg_probe{700, 400};
    const uint32_t bg_color = pictures ? bg.at(bg_probe.x, bg_probe.y) : 0x1C1C1E;

    start();
    reach_entry();
    // A finger that lands after the entry holds the menu back until it
    // lifts: once the press is read, the entry still polls every 20 ms.
    board_.press(700, 470);
    ASSERT_TRUE(board_.wait_touch_idle());
    const size_t held = board_.program_sleeps().size();
    ASSERT_TRUE(wait_for([&] { return board_.program_sleeps().size() >= held + 2; }, Millis(5000)));
    EXPECT_EQ(count_prefix(menu_line), 0u);
    board_.release();
    expect_line("=== Infrared ===");
    expect_line(menu_line);
    // The lift is seen at a 20 ms poll, and one pause of 50 ms comes before the menu.
    auto waits = board_.program_sleeps();
    waits.erase(waits.begin(), waits.begin() + static_cast<std::ptrdiff_t>(held));
    ASSERT_FALSE(waits.empty());
    EXPECT_EQ(waits.back(), 50.0);
    waits.pop_back();
    EXPECT_TRUE(std::all_of(waits.begin(), waits.end(), [](double ms) { return ms == 20.0; }));
    EXPECT_TRUE(wait_rgb({5, 5}, bar_color(0x1C1C1E)));
    EXPECT_TRUE(wait_rgb(bg_probe, bg_color));
    EXPECT_TRUE(wait_rgb({send_x, 220}, 0x007AFF));
    EXPECT_TRUE(wait_rgb({back_x, 220}, 0x8E8E93));

    // A press beside the buttons is logged and does nothing else.
    board_.tap(700, 470);
    expect_line("  touch at (700,470)");

    struct Page {
        int x;
        const char *title;
        uint32_t bar;
    };
    for (const Page &page :
         {Page{send_x, "Send", 0x007AFF}, Page{recv_x, "Receive", 0xFF3B30}, Page{learn_x, "Learn · Send", 0x34C759}}) {
        SCOPED_TRACE(page.title);
        board_.tap(page.x, menu_y);
        expect_line("  touch at (" + std::to_string(page.x) + "," + std::to_string(menu_y) + ")");
        expect_line(std::string("=== ") + page.title + " ===");
        EXPECT_TRUE(wait_rgb({5, 5}, bar_color(page.bar)));
        EXPECT_TRUE(wait_rgb({790, 43}, pictures ? bar.at(790, 43) : page.bar));
        EXPECT_TRUE(wait_rgb(bg_probe, bg_color));
        // Row 44 is below the bar: the page stays (had the tap left, the rest
        // of its press would be logged by the menu).
        board_.tap(700, 44);
        to_menu();
    }

    board_.tap(back_x, menu_y);
    expect_line("IR exit");
    EXPECT_EQ(count_prefix("  touch at (700,44)"), 0u) << "a tap on row 44 left a page";
}

INSTANTIATE_TEST_SUITE_P(Pictures, IrScreensPictures, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "WithPictures" : "WithoutPictures"; });

// ---- Send page -------------------------------------------------------------

TEST_F(IrScreens, SendTransmitsOncePerPressOfALearnedKey)
{
    write_code("ir_send_0.txt", "11 22 33\n");
    write_code("ir_send_3.txt", "A0 B1 C2\n");
    start();
    open_ir();
    open_page(send_x, "Send");
    EXPECT_TRUE(wait_rgb(marker_at[KEY_UP], green));
    EXPECT_NE(rgb(marker_at[KEY_LT]), green);

    board_.tap(key_at[KEY_UP].x, key_at[KEY_UP].y);
    expect_line("IR TX: 11 22 33");
    expect_tone(wait_tones(1).at(0), send_tone_ms, "send tone");

    // Holding and moving over the key sends nothing more.
    board_.press(key_at[KEY_RT].x, key_at[KEY_RT].y);
    board_.move(key_at[KEY_RT].x + 5, key_at[KEY_RT].y + 5);
    board_.move(key_at[KEY_RT].x + 10, key_at[KEY_RT].y + 10);
    board_.release();
    expect_line("IR TX: A0 B1 C2");

    // An unlearned key neither sends nor sets the latch: sliding on to a
    // learned one sends that.
    board_.tap(key_at[KEY_LT].x, key_at[KEY_LT].y);
    board_.press(key_at[KEY_LT].x, key_at[KEY_LT].y);
    board_.move(key_at[KEY_UP].x, key_at[KEY_UP].y);
    board_.release();
    expect_line("IR TX: 11 22 33");

    // The top bar leaves even while the latch is set.
    board_.press(key_at[KEY_RT].x, key_at[KEY_RT].y);
    expect_line("IR TX: A0 B1 C2");
    board_.move(key_at[KEY_RT].x, 20);
    expect_line("=== Infrared ===");
    board_.release();

    ASSERT_TRUE(wait_for([&] { return board_.tx_frames().size() >= 4; }, Millis(5000)));
    std::vector<std::array<uint8_t, 3>> sent;
    for (const TxFrame &f : board_.tx_frames())
        sent.push_back(f.code);
    const std::vector<std::array<uint8_t, 3>> want = {
        {0x11, 0x22, 0x33}, {0xA0, 0xB1, 0xC2}, {0x11, 0x22, 0x33}, {0xA0, 0xB1, 0xC2}};
    EXPECT_EQ(sent, want);
    EXPECT_EQ(board_.tx_raw().size(), 20u);
    const auto all = wait_tones(4);
    EXPECT_EQ(all.size(), 4u);
    for (const Tone &t : all)
        expect_tone(t, send_tone_ms, "send tone");
}

// ---- Receive page ----------------------------------------------------------

TEST_F(IrScreens, ReceiveLogsBeepsFlashesAndSwitchesLeds)
{
    const std::array<std::array<uint8_t, 3>, 5> codes = {
        {{0x10, 0x20, 0x30}, {0x11, 0x21, 0x31}, {0x12, 0x22, 0x32}, {0x13, 0x23, 0x33}, {0x14, 0x24, 0x34}}};
    for (int k = 0; k < 5; ++k) {
        char text[16];
        snprintf(text, sizeof text, "%02X %02X %02X\n", codes[k][0], codes[k][1], codes[k][2]);
        write_code("ir_recv_" + std::to_string(k) + ".txt", text);
    }
    start();
    open_ir();
    // Bytes that arrive before the page opens are dropped by its drain.
    board_.ir_send(0x01, 0x02, 0x03);
    open_page(recv_x, "Receive");

    const Point box0{50, 100};
    EXPECT_TRUE(wait_rgb(box0, learned_box));
    EXPECT_EQ(rgb({50, 70}), box_line);
    EXPECT_EQ(rgb({50, 129}), box_line);
    EXPECT_EQ(rgb({50, 479}), learned_box) << "box 4 reaches the bottom edge";

    // A touch below the bar changes nothing.
    board_.tap(400, 240);

    struct Case {
        int key;
        bool leds[5];
    };
    const Case cases[] = {
        {KEY_UP, {true, false, false, false, false}},  {KEY_DN, {true, true, false, false, false}},
        {KEY_LT, {true, true, true, true, true}},      {KEY_RT, {false, false, false, false, false}},
        {KEY_OK, {false, false, false, false, false}},
    };
    size_t tone_count = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const auto &code = codes[c.key];
        const Point box{50, 100 + 90 * c.key};
        ir_code(code);
        char rx[32];
        snprintf(rx, sizeof rx, "IR RX: %02X %02X %02X", code[0], code[1], code[2]);
        expect_line(rx);
        expect_line("  → matched recv[" + std::to_string(c.key) + "]");
        EXPECT_TRUE(wait_rgb(box, green));
        EXPECT_TRUE(wait_rgb(box, learned_box));
        const auto t = wait_tones(tone_count + 3);
        ASSERT_GE(t.size(), tone_count + 3);
        expect_tone(t[tone_count], rx_tone_ms, "first receive tone");
        expect_gap(t[tone_count], t[tone_count + 1], rx_gap_ms, "gap between the receive tones");
        expect_tone(t[tone_count + 1], rx_tone_ms, "second receive tone");
        expect_tone(t[tone_count + 2], match_tone_ms, "match tone");
        tone_count += 3;
        for (int n = 1; n <= 5; ++n)
            EXPECT_TRUE(wait_for([&] { return board_.outputs().led_on(n) == c.leds[n - 1]; }, Millis(2000)))
                << "LED " << n;
    }
    EXPECT_EQ(line_after("=== Receive ==="), "IR RX: 10 20 30") << "the stale code was drained";

    // The flash leaves the box's lines covered, except their ends by the corners.
    EXPECT_EQ(rgb({50, 70}), learned_box);
    EXPECT_EQ(rgb({10, 70}), box_line);
    EXPECT_EQ(rgb({89, 129}), box_line);

    // An unknown code: its line and the double tone, nothing else.
    board_.ir_send(0x77, 0x88, 0x99);
    expect_line("IR RX: 77 88 99");
    const auto unknown = wait_tones(tone_count + 2);
    ASSERT_EQ(unknown.size(), tone_count + 2);
    expect_tone(unknown[tone_count], rx_tone_ms, "first receive tone");
    expect_gap(unknown[tone_count], unknown[tone_count + 1], rx_gap_ms, "gap between the receive tones");
    expect_tone(unknown[tone_count + 1], rx_tone_ms, "second receive tone");
    ir_code(codes[KEY_UP]);
    expect_line("  → matched recv[0]");
    EXPECT_EQ(line_after("IR RX: 77 88 99"), "IR RX: 10 20 30");

    to_menu();
}

// ---- Learn page ------------------------------------------------------------

TEST_F(IrScreens, LearnStoresCodesInFilesAndTables)
{
    with_pictures();
    fs::create_directory(file("ir_recv_0.txt"));  // this code file cannot be saved
    start();
    open_ir();
    open_page(learn_x, "Learn · Send");

    learn_send_key(KEY_UP, {0xAA, 0xBB, 0xCC});
    EXPECT_TRUE(wait_rgb(marker_at[KEY_UP], green));
    expect_tone(wait_tones(1).at(0), learn_tone_ms, "learn tone");
    EXPECT_EQ(read_file(file("ir_send_0.txt")), "AA BB CC\n");

    // Another key while waiting restarts the count.
    board_.tap(key_at[KEY_DN].x, key_at[KEY_DN].y);
    expect_line("Learn(SEND): waiting IR for btn 1...");
    board_.ir_bytes({0x01});
    expect_line("  ir: got 1 byte(s)");
    board_.tap(key_at[KEY_LT].x, key_at[KEY_LT].y);
    expect_line("Learn(SEND): waiting IR for btn 2...");
    board_.ir_send(0xC1, 0xC2, 0xC3);
    expect_line("  Learned SEND btn 2: C1 C2 C3");
    EXPECT_FALSE(fs::exists(file("ir_send_1.txt")));

    // Bytes waiting before a key is picked start its code.
    board_.ir_bytes({0xD1, 0xD2});
    board_.tap(key_at[KEY_OK].x, key_at[KEY_OK].y);
    expect_line("Learn(SEND): waiting IR for btn 4...");
    expect_line("  ir: got 2 byte(s)");
    board_.ir_bytes({0xD3});
    expect_line("  Learned SEND btn 4: D1 D2 D3");

    // Flipping the mode keeps the selection; the code goes to the new table.
    board_.tap(key_at[KEY_RT].x, key_at[KEY_RT].y);
    expect_line("Learn(SEND): waiting IR for btn 3...");
    board_.tap(mode_at.x, mode_at.y);
    expect_line("=== Learn · Receive ===");
    expect_line("Learn mode: RECV");
    EXPECT_TRUE(wait_for([&] { return rgb(marker_at[KEY_UP]) != green; }, Millis(2000)));
    board_.ir_send(0xE1, 0xE2, 0xE3);
    expect_line("  Learned RECV btn 3: E1 E2 E3");
    EXPECT_TRUE(wait_rgb(marker_at[KEY_RT], green));
    EXPECT_EQ(read_file(file("ir_recv_3.txt")), "E1 E2 E3\n");
    EXPECT_FALSE(fs::exists(file("ir_send_3.txt")));

    // A file that cannot be written: an error line, the table unchanged, the tone.
    const size_t tones_before = wait_tones(4).size();
    board_.tap(key_at[KEY_UP].x, key_at[KEY_UP].y);
    expect_line("Learn(RECV): waiting IR for btn 0...");
    board_.ir_send(0xF1, 0xF2, 0xF3);
    ASSERT_TRUE(wait_for([&] { return count_prefix("  Learn: cannot save ir_recv_0.txt: ") == 1; }, Millis(5000)))
        << board_.program().last_line(Stream::out);
    EXPECT_EQ(count_prefix("  Learned RECV btn 0"), 0u);
    expect_tone(wait_tones(tones_before + 1).at(tones_before), learn_tone_ms, "learn tone");
    EXPECT_NE(rgb(marker_at[KEY_UP]), green);
    EXPECT_TRUE(fs::is_directory(file("ir_recv_0.txt")));

    const std::vector<std::string> want_files = {"icon",          "ir_recv_0.txt", "ir_recv_3.txt",
                                                 "ir_send_0.txt", "ir_send_2.txt", "ir_send_4.txt"};
    EXPECT_EQ(work_files(), want_files) << "no temporary files left behind";

    // The Receive page knows the learned code at once, and not the failed one.
    to_menu();
    open_page(recv_x, "Receive");
    EXPECT_TRUE(wait_rgb({50, 370}, learned_box));
    EXPECT_EQ(rgb({50, 100}), unlearned_box);
    board_.ir_send(0xF1, 0xF2, 0xF3);
    expect_line("IR RX: F1 F2 F3");
    board_.ir_send(0xE1, 0xE2, 0xE3);
    expect_line("IR RX: E1 E2 E3");
    expect_line("  → matched recv[3]");
    EXPECT_EQ(line_after("IR RX: F1 F2 F3"), "IR RX: E1 E2 E3");
}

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
    ASSERT_TRUE(board_.wait_touch_idle());
    ASSERT_TRUE(board_.wait_touch_idle());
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

TEST_F(IrScreens, LearnModeSurvivesLeavingAndAFingerOnLearnPicksAKey)
{
    write_code("ir_recv_3.txt", "E1 E2 E3\n");
    start();
    open_ir();
    EXPECT_EQ(port_fds(), 1u);
    open_page(learn_x, "Learn · Send");
    EXPECT_TRUE(wait_port_fds(2)) << "the Learn page opens its own descriptor";
    const auto send_label = mode_button_pixels();
    board_.tap(mode_at.x, mode_at.y);
    expect_line("Learn mode: RECV");
    EXPECT_TRUE(wait_rgb(marker_at[KEY_RT], green));
    const auto recv_label = mode_button_pixels();
    EXPECT_NE(send_label, recv_label);

    to_menu();
    EXPECT_TRUE(wait_port_fds(1)) << "and closes it on leaving";
    leave_ir();
    open_ir();
    open_page(learn_x, "Learn · Receive");
    EXPECT_TRUE(wait_port_fds(2));
    EXPECT_TRUE(wait_rgb(marker_at[KEY_RT], green));
    EXPECT_EQ(mode_button_pixels(), recv_label) << "the mode button still reads RECV";

    board_.tap(mode_at.x, mode_at.y);
    expect_line("=== Learn · Send ===");
    expect_line("Learn mode: SEND");
    to_menu();

    // The press that opens the page lies over the RT key: the touch's next
    // pressed sample (already the press's own report) selects that key.
    board_.press(key_at[KEY_RT].x, key_at[KEY_RT].y);
    expect_line("=== Learn · Send ===");
    expect_line("Learn(SEND): waiting IR for btn 3...");
    board_.release();
    board_.ir_send(0x31, 0x32, 0x33);
    expect_line("  Learned SEND btn 3: 31 32 33");
    EXPECT_EQ(read_file(file("ir_send_3.txt")), "31 32 33\n");
    to_menu();
    EXPECT_TRUE(wait_port_fds(1));
}

}  // namespace
