// The boardsim window on a virtual X display: clicks reach the program as
// touches, the window shows exactly the simulated framebuffer (at 1:1 and
// scaled), the LEDs and the remote's key map, a scale too large for the
// display is lowered, a recorded session replays headless, and without a
// display boardsim says so instead of running unseen.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "device.h"
#include "files.h"
#include "model/screen.h"
#include "temp_dir.h"
#include "window/panel.h"

#ifndef BOARDSIM_HAVE_SDL
#ifdef BOARDSIM_CROSS_BUILD
// A cross build leaves SDL2 out on purpose: the board has no window to show.
constexpr const char *kNoWindow =
    "a cross build's boardsim has no window by design (SDL2 is left out): nothing to test";
#else
constexpr const char *kNoWindow = "boardsim was built without SDL2 (install libsdl2-dev): no window to test";
#endif
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const std::string &tool)
{
    std::istringstream dirs(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
    for (std::string d; std::getline(dirs, d, ':');)
        if (access((d + "/" + tool).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Output of a shell command (its status in *status when asked).
std::string shell(const std::string &cmd, int *status = nullptr)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    for (size_t n; p != nullptr && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    const int st = p != nullptr ? pclose(p) : -1;
    if (status != nullptr)
        *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

template <class F>
bool eventually(F &&condition, std::chrono::milliseconds limit = 10s)
{
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(50ms))
        if (condition())
            return true;
    return condition();
}

// A child process, ended with SIGTERM (then SIGKILL) unless it has ended.
class Child {
public:
    // out_fd >= 0 becomes the child's stdout and stderr; keep_fd stays open in it.
    Child(const std::vector<std::string> &argv, int out_fd, int keep_fd = -1)
    {
        pid_ = fork();
        if (pid_ == 0) {
            if (out_fd >= 0) {
                dup2(out_fd, 1);
                dup2(out_fd, 2);
            }
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            args.push_back(nullptr);
            for (int fd = 3; fd < 256; ++fd)
                if (fd != keep_fd)
                    close(fd);
            execvp(args[0], args.data());
            _exit(127);
        }
    }
    ~Child() { end(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // SIGTERM, then the exit status (128 + signal; -1 when it had to be killed).
    int end()
    {
        if (pid_ <= 0)
            return status_;
        kill(pid_, SIGTERM);
        int st = 0;
        const bool gone = eventually([&] { return waitpid(pid_, &st, WNOHANG) == pid_; }, 10s);
        if (!gone) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        status_ = !gone ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

// The window's pixels as X has them, from xwd's dump (32-bit ZPixmap).
struct Capture {
    unsigned w = 0, h = 0;
    std::vector<uint32_t> px;
    uint32_t at(unsigned x, unsigned y) const { return px[static_cast<size_t>(y) * w + x] & 0xFFFFFF; }
};

uint32_t be32(const std::string &d, size_t at)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 8 | static_cast<uint8_t>(d[at + 3]);
}

std::optional<Capture> capture(const std::string &window)
{
    const std::string d = shell("xwd -silent -id " + window);
    if (d.size() < 100)
        return std::nullopt;
    auto field = [&](int n) { return be32(d, static_cast<size_t>(n) * 4); };
    const uint32_t header = field(0), bpp = field(11), line = field(12), lsb_first = field(7) == 0;
    Capture c{field(4), field(5), {}};
    const size_t pixels_at = header + static_cast<size_t>(field(19)) * 12;
    if (bpp != 32 || field(14) != 0xFF0000 || d.size() < pixels_at + static_cast<size_t>(line) * c.h)
        return std::nullopt;
    c.px.resize(static_cast<size_t>(c.w) * c.h);
    for (unsigned y = 0; y < c.h; ++y)
        for (unsigned x = 0; x < c.w; ++x) {
            const size_t at = pixels_at + static_cast<size_t>(y) * line + static_cast<size_t>(x) * 4;
            const uint32_t v = be32(d, at);
            c.px[static_cast<size_t>(y) * c.w + x] = lsb_first ? __builtin_bswap32(v) : v;
        }
    return c;
}

// SDL's threads and the X11 and audio libraries it loads and unloads keep
// allocations that a sanitized boardsim would report as leaks without a
// name to suppress them by.
std::string asan_options()
{
    const char *asan = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan + std::string(":") : "") + "detect_leaks=0";
}

class BoardsimWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
#ifndef BOARDSIM_HAVE_SDL
        GTEST_SKIP() << kNoWindow;
#endif
        for (const char *tool : {"Xvfb", "xdotool", "xwd"})
            if (!on_path(tool))
                GTEST_SKIP() << tool << " is missing (Debian packages xvfb, xdotool, x11-apps): window not tested";
        ASSERT_FALSE(dir_.path().empty());
        fs::create_directories(dir_.path() / "root");
        // Xvfb picks a free display itself and names it on the pipe.
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
        xvfb_ = std::make_unique<Child>(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]),
                                                                 "-screen", "0", screen_, "-nolisten", "tcp"},
                                        quiet, fds[1]);
        close(quiet);
        close(fds[1]);
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        for (char c; poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n';)
            number += c;
        close(fds[0]);
        ASSERT_FALSE(number.empty()) << "Xvfb did not start";
        setenv("DISPLAY", (":" + number).c_str(), 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
    }

    void TearDown() override
    {
        boardsim_.reset();
        xvfb_.reset();
    }

    // Starts boardsim's window for the program; returns the window's id.
    std::string open_window(const std::vector<std::string> &flags, const std::string &program,
                            const std::string &workdir = {})
    {
        std::vector<std::string> argv = {"env", asan_options(), BOARDSIM_COMMAND, "run", "--window", "--root", root()};
        argv.insert(argv.end(), flags.begin(), flags.end());
        if (!workdir.empty())
            argv.insert(argv.end(), {"--workdir", workdir});
        argv.insert(argv.end(), {"--", program});
        const int out = open(log().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        boardsim_ = std::make_unique<Child>(argv, out);
        close(out);
        const std::string name = fs::path(program).filename().string();
        std::string id = shell("timeout 10 xdotool search --sync --name '^boardsim: " + name + "$' | head -n 1");
        while (!id.empty() && id.back() == '\n')
            id.pop_back();
        // Input sent before the first frame may reach a window not yet
        // listening: wait until the panel has been drawn once.
        const boardsim::Canvas layout = boardsim::make_canvas(800, 480);
        int x = 0, y = 0;
        boardsim::led_centre(layout, 1, x, y);
        eventually([&] {
            auto c = id.empty() ? std::nullopt : capture(id);
            const unsigned scale = c ? c->w / static_cast<unsigned>(layout.width()) : 0;
            return scale > 0 && c->at(x * scale, y * scale) == boardsim::kLedOff;
        });
        return id;
    }

    std::string root() const
    {
        return (dir_.path() / "root").string();
    }
    std::string log() const
    {
        return (dir_.path() / "out.txt").string();
    }
    bool printed(const std::string &line)
    {
        return eventually([&] { return read_file(log()).find(line + "\n") != std::string::npos; });
    }
    static void xdo(const std::string &args)
    {
        ASSERT_EQ(std::system(("xdotool " + args).c_str()), 0) << args;
    }

    // The window's screen area equals the visible framebuffer page, sampled on
    // a grid of screen pixels, each window pixel of its scale x scale block.
    void expect_window_shows_screen(const std::string &window, unsigned scale)
    {
        boardsim::Screen screen(root());
        std::string diff;
        const bool same = eventually([&] {
            auto c = capture(window);
            if (!c || c->w < screen.width() * scale || c->h < screen.height() * scale) {
                diff = "no capture of the window";
                return false;
            }
            for (unsigned y = 0; y < screen.height(); y += 7)
                for (unsigned x = 0; x < screen.width(); x += 7) {
                    const uint32_t want = screen.pixel(static_cast<int>(x), static_cast<int>(y)) & 0xFFFFFF;
                    for (unsigned k = 0; k < scale * scale; ++k)
                        if (c->at(x * scale + k % scale, y * scale + k / scale) != want) {
                            diff = "screen pixel " + std::to_string(x) + "," + std::to_string(y) + " differs";
                            return false;
                        }
                }
            return true;
        });
        EXPECT_TRUE(same) << diff;
    }

    std::string screen_ = "2048x1100x24";  // the X display's size
    TempDir dir_{"boardsim-window"};
    std::unique_ptr<Child> xvfb_, boardsim_;
};

// Rows y0 to y1 of the panel in the window and on a canvas are the same.
bool panel_rows_match(const Capture &window, const boardsim::Canvas &want, int y0, int y1)
{
    if (window.w != static_cast<unsigned>(want.width()) || window.h != static_cast<unsigned>(want.h))
        return false;
    for (int y = y0; y < y1; ++y)
        for (int x = want.screen_w; x < want.width(); ++x)
            if (window.at(static_cast<unsigned>(x), static_cast<unsigned>(y)) !=
                (want.pixels[static_cast<size_t>(y) * static_cast<size_t>(want.width()) + static_cast<size_t>(x)] &
                 0xFFFFFF))
                return false;
    return true;
}

// The desktop in the run directory: a click on the Photo icon opens the
// album, the window shows the same pixels as the framebuffer, and an LED
// switched on lights its circle beside the screen.
// Stays in C++: it clicks into boardsim's window on a virtual X display.
TEST_F(BoardsimWindow, ClickOpensTheAlbumAndTheWindowShowsTheFramebuffer)
{
    const std::string w = open_window({}, TOUCHDESK_PATH, BOARD_RUN_DIR);
    ASSERT_FALSE(w.empty()) << read_file(log());
    ASSERT_TRUE(printed("Desktop: touch Photo(left) or IR(right) icon")) << read_file(log());
    expect_window_shows_screen(w, 1);

    xdo("mousemove --window " + w + " 160 260 click 1");
    ASSERT_TRUE(printed("→ Album")) << read_file(log());
    ASSERT_TRUE(printed("Album[0]: images/photo_1.bmp (800x480)")) << read_file(log());
    expect_window_shows_screen(w, 1);

    // Switched on through the board library, as a program on the board does:
    // the window follows the write the interposer logs.
    setenv("BOARDSIM_ROOT", root().c_str(), 1);
    led_open();
    led_on(3);
    led_close();
    unsetenv("BOARDSIM_ROOT");
    boardsim::Canvas geometry = boardsim::make_canvas(800, 480);
    int lx = 0, ly = 0;
    boardsim::led_centre(geometry, 3, lx, ly);
    EXPECT_TRUE(eventually([&] {
        auto c = capture(w);
        return c && c->at(static_cast<unsigned>(lx), static_cast<unsigned>(ly)) == boardsim::kLedOn;
    }));
    EXPECT_EQ(boardsim_->end(), 0) << read_file(log());
}

// At scale 2 a click lands on the screen pixel under it, and every screen
// pixel is a 2x2 block.
// Stays in C++: it clicks into boardsim's window on a virtual X display.
TEST_F(BoardsimWindow, ScaledWindowMapsClicksAndPixels)
{
    const std::string w = open_window({"--scale", "2"}, BOARD_PROBE);
    ASSERT_FALSE(w.empty()) << read_file(log());
    ASSERT_TRUE(printed("ready 800x480")) << read_file(log());
    xdo("mousemove --window " + w + " 201 241 click 1");
    ASSERT_TRUE(printed("touch 100 120")) << read_file(log());
    expect_window_shows_screen(w, 2);
}

// A session by hand (here from xdotool) recorded as a scenario, replayed
// headless: it passes, and a changed expectation makes it fail.
// Stays in C++: it records a session in the window and replays the recording.
TEST_F(BoardsimWindow, RecordedSessionReplaysHeadless)
{
    const std::string rec = (dir_.path() / "rec.txt").string();
    const std::string w = open_window({"--record", rec}, BOARD_PROBE);
    ASSERT_FALSE(w.empty()) << read_file(log());
    ASSERT_TRUE(printed("ready 800x480")) << read_file(log());
    xdo("mousemove --window " + w + " 100 120 mousedown 1 mousemove --window " + w + " 110 125 mouseup 1");
    ASSERT_TRUE(printed("touch 100 120")) << read_file(log());
    // The release read to its last record: the key comes after the program
    // has read every touch, which the recording must keep.
    ASSERT_TRUE(printed("ev 1 330 0\nev 0 0 0")) << read_file(log());
    // Keys go to the focused window; without a window manager nothing else focuses it.
    xdo("windowfocus " + w + " mousemove --window " + w + " 100 120 key Up");
    ASSERT_TRUE(printed("ir 00 FF 18")) << read_file(log());
    xdo("key p key l");
    ASSERT_TRUE(printed("[record: wait-line ir 00 FF 18]")) << read_file(log());
    EXPECT_EQ(boardsim_->end(), 0) << read_file(log());

    // The commands in order, with only pauses between them, and the key
    // after the touches were read.
    std::istringstream lines(read_file(rec));
    std::vector<std::string> commands;
    for (std::string l; std::getline(lines, l);)
        if (l.rfind("sleep ", 0) != 0 && l.rfind("#", 0) != 0)
            commands.push_back(l);
    EXPECT_EQ(commands,
              (std::vector<std::string>{"press 100 120", "move 110 125", "release", "wait-read", "ir 00 FF 18",
                                        "expect-pixel 100 120 0x00FF00", "wait-line ir 00 FF 18", "stop"}));

    auto replay = [&](const std::string &script, int &status) {
        return shell(std::string(BOARDSIM_COMMAND) + " run --script " + script + " -- " + BOARD_PROBE + " 2>&1",
                     &status);
    };
    int status = -1;
    const std::string out = replay(rec, status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("every expectation held"), std::string::npos) << out;

    // Only the changed expectation gets a short limit: the rest of the
    // script waits as long as the program needs.
    std::string changed = read_file(rec);
    const std::string pixel = "expect-pixel 100 120 0x00FF00";
    changed.replace(changed.find(pixel), pixel.size(), "timeout 300\nexpect-pixel 100 120 0x123456");
    std::ofstream((dir_.path() / "changed.txt").string()) << changed;
    const std::string bad = replay((dir_.path() / "changed.txt").string(), status);
    EXPECT_EQ(status, 1) << bad;
    EXPECT_NE(bad.find("failed: expect-pixel 100 120 0x123456"), std::string::npos) << bad;
}

// The key map beside the screen names the board key each remote key is
// learned as in the program's working directory, printed at start too, and
// follows a code learned while the program runs.
// Stays in C++: it reads the window's side panel.
TEST_F(BoardsimWindow, PanelShowsTheKeyMapWithTheLearnedCodes)
{
    const fs::path work = dir_.path() / "work";
    fs::create_directories(work);
    write_file(work / "ir_recv_0.txt", "00 FF 45\n");  // the remote's 1 as UP
    const std::string w = open_window({}, BOARD_PROBE, work.string());
    ASSERT_FALSE(w.empty()) << read_file(log());
    ASSERT_TRUE(printed("  1 -> ir 00 FF 45 (learned as UP)")) << read_file(log());

    auto panel = [](const std::map<std::string, std::string> &learned) {
        boardsim::PanelState s;
        for (const boardsim::RemoteKey &k : boardsim::kRemoteKeys)
            s.keys.push_back({k.name, k.code, learned.count(k.name) != 0 ? learned.at(k.name) : ""});
        boardsim::Canvas c = boardsim::make_canvas(800, 480);
        boardsim::draw_panel(c, s);
        return c;
    };
    const boardsim::PanelLayout l = boardsim::panel_layout(480);
    auto shows = [&](const boardsim::Canvas &want) {
        return eventually([&] {
            auto c = capture(w);
            return c && panel_rows_match(*c, want, l.keys_top, l.keys_bottom);
        });
    };
    const boardsim::Canvas one_is_up = panel({{"1", "UP"}});
    EXPECT_TRUE(shows(one_is_up));
    // Lettered: the key map's rows are not all background.
    auto c = capture(w);
    ASSERT_TRUE(c);
    const uint32_t bg = c->at(c->w - 1, 0);
    int inked = 0;
    for (int y = l.keys_top; y < l.keys_bottom; ++y)
        for (unsigned x = 800; x < c->w; ++x)
            inked += c->at(x, static_cast<unsigned>(y)) != bg;
    EXPECT_GT(inked, 0);

    write_file(work / "ir_recv_4.txt", "00 FF 16\n");  // Space as OK, as the Learn page writes it
    EXPECT_TRUE(shows(panel({{"1", "UP"}, {"Space", "OK"}})));
}

// A scale whose window would not fit the display is lowered to the largest
// that does, said in one line, and clicks map at the scale shown.
class BoardsimWindowSmallDisplay : public BoardsimWindow {
protected:
    BoardsimWindowSmallDisplay() { screen_ = "2000x1000x24"; }
};

// Stays in C++: it needs a display too small for the window.
TEST_F(BoardsimWindowSmallDisplay, ScaleThatDoesNotFitIsLowered)
{
    const std::string w = open_window({"--scale", "4"}, BOARD_PROBE);
    ASSERT_FALSE(w.empty()) << read_file(log());
    ASSERT_TRUE(printed("boardsim: --scale 4 does not fit the 2000x1000 display; using 2")) << read_file(log());
    auto c = capture(w);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->w, 984u * 2);
    EXPECT_EQ(c->h, 480u * 2);
    ASSERT_TRUE(printed("ready 800x480")) << read_file(log());
    xdo("mousemove --window " + w + " 201 241 click 1");
    EXPECT_TRUE(printed("touch 100 120")) << read_file(log());
}

// Where there is no sound device ALSA itself has much to say as SDL opens
// the default one: what boardsim prints at start is its own lines and the
// program's, nothing else.
// Stays in C++: it checks boardsim's own lines with no sound device.
TEST_F(BoardsimWindow, StartPrintsOnlyItsOwnLinesWithoutASoundDevice)
{
    setenv("SDL_AUDIODRIVER", "alsa", 1);
    const std::string w = open_window({}, BOARD_PROBE);
    ASSERT_FALSE(w.empty()) << read_file(log());
    ASSERT_TRUE(printed("  F12 -> screenshot of the screen (boardsim-shot-NNN.png)")) << read_file(log());
    ASSERT_TRUE(printed("ready 800x480")) << read_file(log());
    std::istringstream lines(read_file(log()));
    for (std::string l; std::getline(lines, l) && l.rfind("  F12 ", 0) != 0;)
        EXPECT_TRUE(l == "ready 800x480" || l.rfind("boardsim: ", 0) == 0 || l.rfind("  ", 0) == 0) << l;
}

// Without a display boardsim --window says so in one line and fails, the
// program never started, rather than run a window nobody sees.
// Stays in C++: it runs boardsim with no display at all.
TEST(BoardsimWindowWithoutDisplay, SaysSoInOneLineAndFails)
{
#ifndef BOARDSIM_HAVE_SDL
    GTEST_SKIP() << kNoWindow;
#endif
    // An X display number no server listens on.
    int free_display = 900;
    while (fs::exists("/tmp/.X11-unix/X" + std::to_string(free_display)))
        ++free_display;
    const std::pair<const char *, std::string> cases[] = {
        {"no display at all", "-u DISPLAY"},
        {"an X display nobody serves", "DISPLAY=:" + std::to_string(free_display)},
    };
    for (const auto &[what, env] : cases) {
        int status = -1;
        // The limit only keeps a boardsim that waits for ever from holding the test up.
        const std::string out =
            shell("timeout 60 env -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER " + env + " " + asan_options() + " " +
                      BOARDSIM_COMMAND + " run --window -- " + BOARD_PROBE + " 2>&1",
                  &status);
        EXPECT_NE(status, 0) << what;
        EXPECT_EQ(out.rfind("boardsim: no display for the window (", 0), 0u) << what << ": " << out;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << what << ": " << out;
    }
}

}  // namespace
