// The programs started into a hostile environment: pictures that are FIFOs,
// folders or links to FIFOs, standard descriptors closed at launch, and stops
// by signal while the buzzer sounds.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <system_error>

#include "board_process.h"
#include "desk.h"

using namespace robust;
using boardsim::Stream;

namespace {

const std::string kReady = "Desktop: touch Photo(left) or IR(right) icon";
const std::string kBuzzer = "/sys/kernel/tarn_ctrl/beep";
const std::string kBuzzerOn("\x01\0\0\0", 4);
const std::string kBuzzerOff(4, '\0');

// Signals that end a program by default: sent by a person or a tool (Ctrl-C,
// Ctrl-\, kill, timeout -s, a stray kill -USR1, limits), and the crash ones.
// SIGPIPE is not among them: these programs ignore it.
const std::vector<int> kEndingSignals = {SIGTERM, SIGINT,  SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
                                         SIGXCPU, SIGSEGV, SIGBUS, SIGFPE,  SIGILL,  SIGABRT, SIGSYS};

const std::vector<std::string> kStartPictures = {"icon/background.bmp", "icon/photo_icon.bmp", "icon/game_icon.bmp",
                                                 "icon/ir_icon.bmp",    "icon/bg_page.bmp",    "icon/bar_top.bmp"};
const std::vector<std::string> kPhotos = {"images/photo_1.bmp", "images/photo_2.bmp", "images/photo_3.bmp"};

enum class Kind { fifo, folder, link_to_fifo };

struct KindCase {
    Kind kind;
    const char *name;
};

void PrintTo(const KindCase &c, std::ostream *os)
{
    *os << c.name;
}

// Puts a thing that is not a regular file at dir/name.
void plant(const fs::path &dir, const std::string &name, Kind kind)
{
    const fs::path at = dir / name;
    fs::create_directories(at.parent_path());
    switch (kind) {
    case Kind::fifo:
        ASSERT_EQ(mkfifo(at.c_str(), 0600), 0) << at;
        break;
    case Kind::folder:
        fs::create_directory(at);
        break;
    case Kind::link_to_fifo: {
        const fs::path target = dir / (at.filename().string() + ".fifo");
        ASSERT_EQ(mkfifo(target.c_str(), 0600), 0) << target;
        fs::create_symlink(target, at);
        break;
    }
    }
}

std::string refused(const std::string &name)
{
    return "bmp_load: cannot read " + name + ": not a regular file";
}

bool has_line(const std::vector<std::string> &lines, const std::string &line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

class HostilePictures : public ::testing::TestWithParam<KindCase> { };

// Stays in C++: its pictures are FIFOs, folders and links to FIFOs.
TEST_P(HostilePictures, TouchdeskRefusesThemAndKeepsAnswering)
{
    Desk desk(false);
    for (const auto &name : kStartPictures)
        ASSERT_NO_FATAL_FAILURE(plant(desk.dir(), name, GetParam().kind));
    for (const auto &name : kPhotos)
        ASSERT_NO_FATAL_FAILURE(plant(desk.dir(), name, GetParam().kind));
    ASSERT_NO_FATAL_FAILURE(desk.start());
    auto &board = desk.board();
    const auto start_lines = board.program().lines(Stream::out);
    for (const auto &name : kStartPictures)
        EXPECT_TRUE(has_line(start_lines, refused(name))) << name;
    EXPECT_TRUE(board.wait_pixel(20, 450, 0x1C1C1E)) << "the desktop's plain fill";

    board.tap(160, 260);
    ASSERT_TRUE(board.wait_line("→ Album"));
    for (size_t i = 0; i < kPhotos.size(); ++i) {
        ASSERT_TRUE(board.wait_line(refused(kPhotos[i]))) << kPhotos[i];
        ASSERT_TRUE(board.wait_line("Album[" + std::to_string(i) + "]: FAILED to load " + kPhotos[i]));
    }
    board.tap(400, 10);
    ASSERT_TRUE(touch_settled(board));
    // The infrared pages draw without their two pictures.
    ASSERT_TRUE(open_ir_menu(board)) << board.program().last_line(Stream::out);
    board.tap(320, 260);
    ASSERT_TRUE(board.wait_line("=== Receive ==="));
    EXPECT_TRUE(desk.alive());
}

// Stays in C++: its pictures are FIFOs, folders and links to FIFOs.
TEST_P(HostilePictures, SlidetrialRefusesThemAndKeepsAnswering)
{
    Desk desk(false);
    ASSERT_NO_FATAL_FAILURE(plant(desk.dir(), "icon/background.bmp", GetParam().kind));
    for (const auto &name : kPhotos)
        ASSERT_NO_FATAL_FAILURE(plant(desk.dir(), name, GetParam().kind));
    auto &board = desk.board();
    board.start({SLIDETRIAL_PATH}, desk.dir().string());
    ASSERT_TRUE(board.wait_line(kReady)) << board.program().last_line(Stream::err);
    EXPECT_TRUE(has_line(board.program().lines(Stream::out), refused("icon/background.bmp")));
    board.tap(200, 240);
    ASSERT_TRUE(board.wait_line("→ Album"));
    for (size_t i = 0; i < kPhotos.size(); ++i)
        ASSERT_TRUE(board.wait_line("Album[" + std::to_string(i) + "]: FAILED to load " + kPhotos[i]));
    EXPECT_TRUE(desk.alive());
}

INSTANTIATE_TEST_SUITE_P(Kinds, HostilePictures,
                         ::testing::Values(KindCase{Kind::fifo, "fifo"}, KindCase{Kind::folder, "folder"},
                                           KindCase{Kind::link_to_fifo, "link_to_fifo"}),
                         [](const auto &info) { return std::string(info.param.name); });

// What descriptor fd of the process is, as the kernel names it.
std::string fd_target(pid_t pid, int fd)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd), ec).string();
}

// Stays in C++: it starts the programs with their standard descriptors closed.
TEST(ClosedStdio, TheLogNeverReachesTheScreen)
{
    // With standard output closed, the first device opened would become it.
    const struct {
        std::vector<int> closed;
        const char *name;
    } cases[] = {{{1}, "stdout"}, {{0, 1, 2}, "all three"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Desk desk;
        auto &board = desk.board();
        BoardProcess program(board.root().path(), {TOUCHDESK_PATH}, {desk.dir().string(), c.closed, {}});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(desk.desktop_shown(Millis(5000))) << program.err();
        // A tap off the icons is read only by the desktop's loop, which starts
        // after its ready line was printed.
        board.tap(400, 450);
        ASSERT_TRUE(touch_settled(board));
        const std::string screen = read_file(board.root().host("/dev/fb0"));
        for (const char *text : {"Desktop: touch", "Desktop init OK", "bmp_load"})
            EXPECT_EQ(screen.find(text), std::string::npos) << text;
        for (int fd : c.closed)
            EXPECT_EQ(fd_target(program.pid(), fd), "/dev/null") << fd;
        // Still at work: the album opens on photo 1 and closes again.
        board.tap(160, 260);
        EXPECT_TRUE(desk.photo1_shown()) << program.err();
        board.tap(400, 10);
        EXPECT_TRUE(desk.desktop_shown(Millis(3000)));
        EXPECT_FALSE(program.exit_status(Millis(0)).has_value());
    }
}

// The buzzer attribute's bytes on the board.
std::string buzzer(boardsim::SimBoard &board)
{
    return read_file(board.root().host(kBuzzer));
}

void set_buzzer(boardsim::SimBoard &board, const std::string &bytes)
{
    write_file(board.root().host(kBuzzer), bytes);
}

// Stays in C++: it stops the program the moment the buzzer is on, then reads the buzzer's file.
TEST(StopSignals, StopMidToneOnTheReceivePageSilencesTheBuzzer)
{
    Desk desk(false);
    write_file(desk.dir() / "ir_recv_0.txt", "0A 0B 0C\n");
    ASSERT_NO_FATAL_FAILURE(desk.start());
    auto &board = desk.board();
    ASSERT_TRUE(open_ir_menu(board));
    board.tap(320, 260);
    ASSERT_TRUE(board.wait_line("=== Receive ==="));
    ASSERT_TRUE(touch_settled(board));
    board.ir_send(0x0A, 0x0B, 0x0C);
    // The matched code's 200 ms tone follows this line.
    ASSERT_TRUE(board.wait_line("  → matched recv[0]"));
    boardsim::wait_for([&] { return buzzer(board) == kBuzzerOn; }, Millis(1000));
    board.stop();
    EXPECT_EQ(board.exit_status(), 128 + SIGTERM);
    EXPECT_EQ(buzzer(board), kBuzzerOff);
}

// Stays in C++: it sends each stop signal to each program and reads how it died.
TEST(StopSignals, EachProgramSilencesTheBuzzerAndDiesOfTheSignal)
{
    const struct {
        const char *program;
        std::string ready;
    } programs[] = {{TOUCHDESK_PATH, kReady},
                    {SLIDETRIAL_PATH, kReady},
                    {GESTURETRIAL_PATH, "Swipe left/right to change button color."}};
    for (const auto &p : programs) {
        for (int sig : kEndingSignals) {
            SCOPED_TRACE(std::string(p.program) + " " + strsignal(sig));
            Desk desk(false);
            auto &board = desk.board();
            // A board with a text console on the display.
            const std::string console = board.root().host("/dev/tty0");
            std::ofstream(console).flush();
            // Left sounding by an earlier program: the bring-up switches it off.
            set_buzzer(board, kBuzzerOn);
            BoardProcess program(board.root().path(), {p.program}, {desk.dir().string(), {}, {}});
            ASSERT_TRUE(
                boardsim::wait_for([&] { return program.out().find(p.ready) != std::string::npos; }, Millis(5000)))
                << program.err();
            EXPECT_EQ(buzzer(board), kBuzzerOff);
            EXPECT_EQ(read_file(console), "graphics\n");
            // As if a tone had just started.
            set_buzzer(board, kBuzzerOn);
            program.signal(sig);
            EXPECT_EQ(program.exit_status(), 128 + sig);
            EXPECT_EQ(buzzer(board), kBuzzerOff);
            EXPECT_EQ(read_file(console), "graphics\ntext\n");
        }
    }
}

// Stays in C++: it starts the program with SIGHUP ignored, as a shell's nohup would.
TEST(StopSignals, AHangUpIgnoredAtLaunchStaysIgnored)
{
    Desk desk(false);
    auto &board = desk.board();
    BoardProcess program(board.root().path(), {GESTURETRIAL_PATH}, {desk.dir().string(), {}, {SIGHUP}});
    ASSERT_TRUE(boardsim::wait_for([&] { return program.out().find("=== Swipe") != std::string::npos; }, Millis(5000)));
    program.signal(SIGHUP);
    // A touch written after the signal and read means the signal has been
    // delivered (at the latest on the return of that read).
    board.tap(400, 50);
    ASSERT_TRUE(board.wait_touch_read());
    EXPECT_FALSE(program.exit_status(Millis(0)).has_value()) << "ended by an ignored hang-up";
    // A stop by the next signal is still the default one.
    set_buzzer(board, kBuzzerOn);
    program.signal(SIGTERM);
    EXPECT_EQ(program.exit_status(), 128 + SIGTERM);
    EXPECT_EQ(buzzer(board), kBuzzerOff);
}

// touchdesk in its own process group (as init, systemd and the init script
// start it) with the given game, which the Game icon has started: a script
// with the given body, or a copy of the given program.
class GameRun {
public:
    GameRun(const std::string &game_body, const std::vector<int> &ignored = {}, const fs::path &game_program = {})
    {
        const fs::path game = desk_.dir() / "corridor3d";
        if (game_program.empty())
            std::ofstream(game) << "#!/bin/sh\n" << game_body << "\n";
        else
            fs::copy_file(game_program, game, fs::copy_options::overwrite_existing);
        fs::permissions(game, fs::perms::owner_all);
        std::ofstream(console()).flush();  // a text console on the display
        program_.emplace(desk_.board().root().path(), std::vector<std::string>{TOUCHDESK_PATH},
                         BoardLaunch{desk_.dir().string(), {}, ignored});
        started_ = wait_out(kReady);
        if (started_)
            desk_.board().tap(400, 260);
    }
    bool started() const { return started_; }
    Desk &desk() { return desk_; }
    BoardProcess &program() { return *program_; }
    std::string console() { return desk_.board().root().host("/dev/tty0"); }
    bool wait_out(const std::string &text)
    {
        return boardsim::wait_for([&] { return program_->out().find(text) != std::string::npos; }, Millis(5000));
    }
    // After a game that ended by itself: the desktop waits for a lift first.
    bool back_to_desktop()
    {
        desk_.board().tap(bg_spots[0][0], bg_spots[0][1]);
        return desk_.desktop_shown(Millis(5000));
    }
    // The number after the first "PREFIX" of the output, once it is there.
    std::optional<unsigned long long> out_number(const std::string &prefix, int base)
    {
        if (!wait_out(prefix))
            return std::nullopt;
        const std::string out = program_->out();
        return std::stoull(out.substr(out.find(prefix) + prefix.size()), nullptr, base);
    }

private:
    Desk desk_{true};
    std::optional<BoardProcess> program_;
    bool started_ = false;
};

// A process that has ended has no program any more, even before it is reaped.
bool ended(pid_t pid)
{
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).empty();
}

// Whatever signal ends the desktop, its game ends with it: an init that only
// signals the desktop (busybox's for a removed inittab line) would otherwise
// start the next desktop under a game still on the display. SIGXCPU comes
// after SIGTERM in the kernel's order, SIGUSR1 before it.
// Stays in C++: it follows the game's process after touchdesk is gone.
TEST(StopSignals, TheGameEndsWithTheDesktop)
{
    for (int sig : {SIGTERM, SIGHUP, SIGUSR1, SIGXCPU}) {
        SCOPED_TRACE(strsignal(sig));
        // A game that waits for ever on a FIFO without a writer (the simulated
        // board's sleeps return at once), in a process of its own without the
        // simulator, which would end it with its parent as no real board does.
        GameRun run("(unset LD_PRELOAD; exec sh -c 'echo \"game $$\"; mkfifo hold && exec cat hold') &\nwait");
        ASSERT_TRUE(run.started()) << run.program().err();
        const auto game = run.out_number("game ", 10);
        ASSERT_TRUE(game);
        const pid_t game_pid = static_cast<pid_t>(*game);
        EXPECT_FALSE(ended(game_pid));
        run.program().signal(sig);
        EXPECT_EQ(run.program().exit_status(), 128 + sig);
        EXPECT_TRUE(boardsim::wait_for([&] { return ended(game_pid); }, Millis(5000)))
            << "the game outlived the desktop";
        if (!ended(game_pid))
            kill(game_pid, SIGKILL);  // not left behind by a failure
    }
}

// The game gets SIGPIPE as touchdesk found it at start: at its default from a
// shell, ignored under systemd (which ignores it for its services); touchdesk
// itself ignores it throughout.
// Stays in C++: the game is a script that reads its own /proc status.
TEST(StopSignals, TheGameGetsSigpipeAsTouchdeskFoundIt)
{
    constexpr unsigned long long sigpipe = 1ULL << (SIGPIPE - 1);
    for (bool ignored : {false, true}) {
        SCOPED_TRACE(ignored ? "ignored at launch" : "default at launch");
        GameRun run("echo \"game ignores $(sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status)\"",
                    ignored ? std::vector<int>{SIGPIPE} : std::vector<int>{});
        ASSERT_TRUE(run.started()) << run.program().err();
        const auto game = run.out_number("game ignores ", 16);
        ASSERT_TRUE(game);
        EXPECT_EQ((*game & sigpipe) != 0, ignored);
        EXPECT_TRUE(run.back_to_desktop());
    }
}

// A console left in graphics mode by a program a SIGKILL ended is taken all
// the same and given back at the end; a game that is one of the board's
// programs leaves it in graphics mode as it ends, since the desktop that
// started it still draws, and the desktop sets graphics again after it.
TEST(Console, TakenWhenLeftInGraphicsAndBackAfterTheGame)
{
    // The game: the bring-up probe, a board program that starts and ends.
    // Under emulation the build machine's shell starts it through the
    // emulator, as boardsim arranges for its own runs.
    std::string launcher;
    for (const std::string &w : boardsim::launcher_prefix())
        launcher += (launcher.empty() ? "" : " ") + w;
    if (!launcher.empty())
        setenv("BOARDSIM_ARM_LAUNCHER", launcher.c_str(), 1);
    GameRun run("", {}, DEVICE_INIT_PROBE);
    unsetenv("BOARDSIM_ARM_LAUNCHER");
    ASSERT_TRUE(run.started()) << run.program().err();
    ASSERT_TRUE(run.wait_out("init ok")) << run.program().err();
    ASSERT_TRUE(run.back_to_desktop());
    // The desktop, then the game's start and end, then the desktop again.
    EXPECT_TRUE(
        boardsim::wait_for([&] { return read_file(run.console()) == "graphics\ngraphics\ngraphics\n"; }, Millis(5000)))
        << read_file(run.console());
    run.program().signal(SIGKILL);
    EXPECT_EQ(run.program().exit_status(), 128 + SIGKILL);

    // The next program finds graphics mode, takes it (its handlers are in
    // place by then) and gives it back.
    BoardProcess next(run.desk().board().root().path(), {SLIDETRIAL_PATH}, {run.desk().dir().string(), {}, {}});
    ASSERT_TRUE(boardsim::wait_for(
        [&] { return read_file(run.console()) == "graphics\ngraphics\ngraphics\ngraphics\n"; }, Millis(5000)))
        << read_file(run.console()) << next.err();
    next.signal(SIGTERM);
    EXPECT_EQ(next.exit_status(), 128 + SIGTERM);
    EXPECT_EQ(read_file(run.console()), "graphics\ngraphics\ngraphics\ngraphics\ntext\n");
}

// A log reader that goes away (a pipe to head, a closed ssh session) costs
// only the lines: each program goes on drawing and answering taps, and
// gesturetrial still quits with status 0.
// Stays in C++: it closes the reader of the programs' log mid-run.
TEST(GoneLogReader, EachProgramKeepsDrawingAndAnswering)
{
    const struct {
        const char *program;
        bool assets;
        std::function<bool(Desk &)> drawn;  // its first screen is up
        int x, y;  // a tap that answers
        bool quits;  // with status 0; else it opens the album on photo 1
    } programs[] = {
        {TOUCHDESK_PATH, true, [](Desk &d) { return d.desktop_shown(Millis(5000)); }, 160, 260, false},
        {SLIDETRIAL_PATH, true, [](Desk &d) { return d.board().wait_pixel(200, 240, 0x505050); }, 200, 240, false},
        {GESTURETRIAL_PATH, false, [](Desk &d) { return d.board().wait_pixel(600, 300, 0xFFFFFF); }, 600, 300, true},
    };
    for (const auto &p : programs) {
        SCOPED_TRACE(p.program);
        Desk desk(p.assets);
        auto &board = desk.board();
        BoardProcess program(board.root().path(), {p.program}, {desk.dir().string(), {}, {}, true});
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(p.drawn(desk)) << program.err();
        board.hold(boardsim::Reader::ts_read);  // the screens' own reader; gesturetrial has two
        board.tap(p.x, p.y);
        if (p.quits) {
            EXPECT_EQ(program.exit_status(), 0) << program.err();
        } else {
            EXPECT_TRUE(desk.photo1_shown()) << program.err();
            EXPECT_FALSE(program.exit_status(Millis(0)).has_value());
        }
    }
}

}  // namespace
