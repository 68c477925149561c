// touchdesk on a faulty board: the serial port hung up mid-run, framebuffer
// information requests that fail, no buzzer and no LEDs, and pictures and
// code files that are missing or cannot be read, at every place they are read,
// and pictures changed by another program after the start.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "desk.h"

using namespace robust;
using boardsim::Stream;

namespace {

const std::vector<std::string> pictures = {"icon/background.bmp", "icon/photo_icon.bmp", "icon/game_icon.bmp",
                                           "icon/ir_icon.bmp",    "icon/bg_page.bmp",    "icon/bar_top.bmp",
                                           "images/photo_1.bmp",  "images/photo_2.bmp",  "images/photo_3.bmp"};

size_t line_count(Desk &desk)
{
    return desk.board().program().lines(Stream::out).size() + desk.board().program().lines(Stream::err).size();
}

// The desktop's drain after a screen swallows every touch already queued:
// the next one must come after it has ended.
void settle(boardsim::SimBoard &board)
{
    ASSERT_TRUE(touch_settled(board)) << "the desktop's drain did not end";
}

// Through the IR icon into the menu, one page and back to the desktop.
void visit_ir_page(Desk &desk, int page_x, const std::string &title)
{
    auto &board = desk.board();
    ASSERT_TRUE(open_ir_menu(board)) << board.program().last_line(Stream::out);
    board.tap(page_x, 260);
    ASSERT_TRUE(board.wait_line(title)) << title;
    board.tap(400, 10);
    ASSERT_TRUE(board.wait_line("[Send] [Recv] [Learn] [Back]"));
    board.tap(640, 260);
    ASSERT_TRUE(board.wait_line("IR exit"));
    settle(board);
}

bool has_line(Desk &desk, const std::string &line)
{
    const auto lines = desk.board().program().lines(Stream::out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

// The pictures checked at the start and read when first shown: the infrared
// pages' two, and the desktop's background at its second draw. Cut short
// where they lie (as a copy over them does first) or removed after the start,
// each is refused when shown, with bmp_load's line, and its screen draws its
// fallback fill; the program never reads past a file's end.
TEST(Faults, PicturesCutShortOrRemovedAfterTheStart)
{
    const std::vector<std::string> late = {"icon/bg_page.bmp", "icon/bar_top.bmp", "icon/background.bmp"};
    struct Case {
        const char *what;
        void (*change)(const fs::path &);
        std::string (*line)(const std::string &);
    };
    const Case cases[] = {
        {"cut short", [](const fs::path &p) { fs::resize_file(p, fs::file_size(p) / 2); },
         [](const std::string &name) {
             return "bmp_load: cannot read " + name + ": pixel array runs past the end of the file";
         }},
        {"removed", [](const fs::path &p) { fs::remove(p); },
         [](const std::string &name) { return "bmp_load: cannot open " + name; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Desk desk;
        ASSERT_NO_FATAL_FAILURE(desk.start());
        auto &board = desk.board();
        for (const auto &name : late)
            c.change(desk.dir() / name);
        ASSERT_TRUE(open_ir_menu(board)) << board.program().last_line(Stream::out);
        EXPECT_TRUE(has_line(desk, c.line("icon/bg_page.bmp")));
        EXPECT_TRUE(has_line(desk, c.line("icon/bar_top.bmp")));
        // The page's fill and the bar's, where the pictures differ from both.
        EXPECT_TRUE(board.wait_pixel(10, 60, 0x1C1C1E));
        EXPECT_TRUE(board.wait_pixel(5, 5, 0x1C1C1E));
        // A spot the menu's Recv button covers and no desktop icon does.
        EXPECT_TRUE(boardsim::wait_for([&] { return (board.pixel(320, 260) & 0xFFFFFF) != 0x1C1C1E; }, Millis(5000)));
        board.tap(640, 260);
        ASSERT_TRUE(board.wait_line("IR exit"));
        EXPECT_TRUE(boardsim::wait_for([&] { return has_line(desk, c.line("icon/background.bmp")); }, Millis(5000)));
        EXPECT_TRUE(board.wait_pixel(320, 260, 0x1C1C1E)) << "the desktop's plain fill";
        EXPECT_TRUE(board.wait_pixel(20, 450, 0x1C1C1E)) << "the desktop's plain fill";
        EXPECT_TRUE(desk.alive());
    }
}

// Stays in C++: it hangs up the simulated serial port mid-run and counts the lines of twenty turns.
TEST(Faults, SerialHangUpLeavesTheDesktopWorkingQuietly)
{
    Desk desk;
    std::ofstream(desk.dir() / "ir_recv_2.txt") << "12 22 32\n";
    desk.start();
    desk.board().hang_up_pty();
    // Every swipe the desktop answers is a turn of its loop, each of which
    // polls the port: whatever the first poll after the hang-up says is out
    // once the first answer is.
    ASSERT_TRUE(desk.desktop_reads());
    const size_t before = line_count(desk);
    constexpr size_t turns = 20;
    for (size_t i = 0; i < turns; ++i)
        ASSERT_TRUE(desk.desktop_reads()) << "turn " << i;
    // Besides the swipes' own lines, a report per poll would be one a turn.
    EXPECT_LE(line_count(desk) - before - turns, 2u) << desk.board().program().last_line(Stream::out);
    ASSERT_NO_FATAL_FAILURE(desk.visit_album());
    ASSERT_NO_FATAL_FAILURE(visit_ir_page(desk, 320, "=== Receive ==="));
    ASSERT_NO_FATAL_FAILURE(visit_ir_page(desk, 480, "=== Learn · Send ==="));
    EXPECT_TRUE(desk.alive());
}

// Stays in C++: it makes the simulated driver fail an information request.
TEST(Faults, FailingFramebufferRequestsEndWithStatusOne)
{
    for (auto [request, name] :
         {std::pair{"vscreeninfo", "FBIOGET_VSCREENINFO: "}, {"fscreeninfo", "FBIOGET_FSCREENINFO: "}}) {
        SCOPED_TRACE(request);
        Desk desk;
        desk.board().root().fail_requests(request);
        desk.board().start({TOUCHDESK_PATH}, desk.dir().string());
        EXPECT_EQ(desk.board().exit_status(), 1);
        // A line names the request that failed and, after it, why.
        const auto &program = desk.board().program();
        const bool said = boardsim::wait_for(
            [&] {
                for (const auto &line : program.lines(Stream::err))
                    if (line.rfind(name, 0) == 0 && line.size() > std::strlen(name))
                        return true;
                return false;
            },
            Millis(5000));
        EXPECT_TRUE(said) << "no line said why; last: " << program.last_line(Stream::err);
    }
}

// Stays in C++: it makes the board's own sysfs files FIFOs nobody reads.
TEST(Faults, OutputsThatWouldBlockOnOpenAreLeftOut)
{
    // An open for writing of a FIFO without a reader waits for one: the
    // programs would hang before drawing, where boardcheck says they run
    // without the device.
    Desk desk;
    auto &root = desk.board().root();
    std::vector<std::string> outputs = {"/sys/kernel/tarn_ctrl/beep"};
    for (int n = 1; n <= 5; ++n)
        outputs.push_back("/sys/class/leds/led" + std::to_string(n) + "/brightness");
    for (const auto &path : outputs) {
        root.remove(path);
        ASSERT_EQ(mkfifo(root.host(path).c_str(), 0600), 0) << path;
    }
    desk.start();
    boardsim::wait_for([&] { return desk.board().program().lines(Stream::err).size() >= 6; }, Millis(2000));
    EXPECT_EQ(desk.board().program().lines(Stream::err).size(), 6u) << "one line for the buzzer and one for each LED";
}

// Stays in C++: it removes the board's own sysfs files and counts the error lines.
TEST(Faults, NoBuzzerAndNoLedsRunSilently)
{
    Desk desk;
    auto &root = desk.board().root();
    root.remove("/sys/kernel/tarn_ctrl/beep");
    for (int n = 1; n <= 5; ++n)
        root.remove("/sys/class/leds/led" + std::to_string(n) + "/brightness");
    std::ofstream(desk.dir() / "ir_send_0.txt") << "01 02 03\n";
    std::ofstream(desk.dir() / "ir_recv_0.txt") << "0A 0B 0C\n";
    desk.start();
    // Standard error has a reader of its own: its lines may come after the desktop's.
    boardsim::wait_for([&] { return desk.board().program().lines(Stream::err).size() >= 6; }, Millis(2000));
    const size_t errors = desk.board().program().lines(Stream::err).size();
    EXPECT_EQ(errors, 6u) << "one line for the buzzer and one for each LED";

    // The pages that sound tones and switch LEDs: a transmit, a received code.
    ASSERT_NO_FATAL_FAILURE(visit_ir_page(desk, 320, "=== Receive ==="));
    auto &board = desk.board();
    ASSERT_TRUE(open_ir_menu(board));
    board.tap(320, 260);
    ASSERT_TRUE(board.wait_line("=== Receive ==="));
    // The page drops codes that came before it was set up; the rest of the
    // tap that opened it is read only by its loop, after that.
    ASSERT_TRUE(board.wait_touch_consumed());
    board.ir_send(0x0A, 0x0B, 0x0C);
    ASSERT_TRUE(board.wait_line("  → matched recv[0]"));
    board.tap(400, 10);
    ASSERT_TRUE(board.wait_line("[Send] [Recv] [Learn] [Back]"));
    board.tap(160, 260);
    ASSERT_TRUE(board.wait_line("=== Send ==="));
    board.tap(400, 150);
    ASSERT_TRUE(board.wait_line("IR TX: 01 02 03"));
    board.tap(400, 10);
    ASSERT_TRUE(board.wait_line("[Send] [Recv] [Learn] [Back]"));
    board.tap(640, 260);
    ASSERT_TRUE(board.wait_line("IR exit"));
    ASSERT_NO_FATAL_FAILURE(settle(board));
    ASSERT_NO_FATAL_FAILURE(desk.visit_album());
    EXPECT_EQ(board.program().lines(Stream::err).size(), errors) << "a device fault was reported again";
    EXPECT_TRUE(desk.alive());
}

// Stays in C++: it puts folders in the place of every picture and code file, one at a time.
TEST(Faults, MissingOrUnreadablePicturesAndCodeFiles)
{
    // A folder in place of a file opens but cannot be read, even for root.
    for (bool unreadable : {false, true}) {
        SCOPED_TRACE(unreadable ? "unreadable" : "missing");
        Desk desk(false);
        if (unreadable) {
            for (const auto &name : pictures)
                fs::create_directories(desk.dir() / name);
            for (int k = 0; k < 5; ++k)
                for (const char *kind : {"send", "recv"})
                    fs::create_directories(desk.dir() / ("ir_" + std::string(kind) + "_" + std::to_string(k) + ".txt"));
        }
        desk.start();
        auto &board = desk.board();
        // Desktop without pictures: the plain fill.
        EXPECT_TRUE(board.wait_pixel(20, 450, 0x1C1C1E));
        board.tap(160, 260);
        ASSERT_TRUE(board.wait_line("Album[0]: FAILED to load images/photo_1.bmp"));
        ASSERT_TRUE(board.wait_line("Album[2]: FAILED to load images/photo_3.bmp"));
        board.tap(400, 10);
        ASSERT_NO_FATAL_FAILURE(settle(board));
        for (auto [x, title] :
             {std::pair{160, "=== Send ==="}, {320, "=== Receive ==="}, {480, "=== Learn · Send ==="}})
            ASSERT_NO_FATAL_FAILURE(visit_ir_page(desk, x, title));
        // The Learn page cannot save into a folder: the program carries on.
        EXPECT_TRUE(desk.alive());
    }
}
