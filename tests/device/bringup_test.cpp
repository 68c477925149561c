// Device bring-up and tear-down: in process for the tolerated failures, and
// in a spawned probe program for the ones that end the process.
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_process.h"
#include "device.h"
#include "device_files.h"
#include "fb_peek.h"
#include "model/sim_root.h"

using boardsim::FbGeometry;
using boardsim::FbPut;
using boardsim::SimRoot;
using boardsim::TouchDevice;

namespace {

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

// Runs the init probe on the given board under the preloaded simulator.
ProbeRun run_probe(const SimRoot &root, const std::vector<std::string> &args = {})
{
    std::vector<std::string> argv = {DEVICE_INIT_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    BoardProcess probe(root.path(), argv);
    return {probe.exit_status().value_or(-1), probe.out(), probe.err()};
}

TEST(Bringup, RequiredDevicesEndTheProcess)
{
    const std::string fb_msg = "open /dev/fb0 or /dev/dri/card0: No such file or directory\n";
    const std::string ts_msg = "open /dev/input/event0: No such file or directory\n";
    FbGeometry odd_line;
    odd_line.line_length = 3202;
    FbGeometry palette{800, 480, 800, 1, 0, {8, 0, 0, 0}, FbPut::refuse};
    const struct {
        std::vector<std::string> removed;
        const char *fail;
        int status;
        std::string out, err;
        FbGeometry geometry = {};
        std::optional<TouchDevice> touch = {};
    } cases[] = {
        {{}, "", 0, "init ok\n", ""},
        {{"/dev/fb0"}, "", 1, "", fb_msg},
        // The touch panel is not even tried once the framebuffer failed.
        {{"/dev/fb0", "/dev/input/event0"}, "", 1, "", fb_msg},
        {{"/dev/input/event0"}, "", 1, "", ts_msg},
        {{}, "fscreeninfo", 1, "", "FBIOGET_FSCREENINFO: Input/output error\n"},
        {{"/sys/kernel/tarn_ctrl/beep"},
         "",
         0,
         "init ok\n",
         "open /sys/kernel/tarn_ctrl/beep: No such file or directory\n"},
        // Rows that do not start on a 4-byte boundary: no pixel store could be aligned.
        {{}, "", 1, "", "fb_open: line length 3202 is not a whole number of 32-bit pixels\n", odd_line},
        {{},
         "",
         1,
         "",
         "fb_open: the display has 8 bits per pixel (red at 0, green at 0, blue at 0), a palette or monochrome "
         "display; these programs draw 32-bit pixels with red at 16, green at 8, blue at 0, or convert them to 15 "
         "to 32 bits of true colour\n",
         palette},
        // Another device at the panel's path is named, and the program goes on.
        {{},
         "",
         0,
         "init ok\n",
         "ts_open: /dev/input/event0 is \"gpio-keys\" with no X/Y axes: not a touch panel?\n",
         {},
         TouchDevice{"gpio-keys", std::nullopt, std::nullopt}},
    };
    for (const auto &c : cases) {
        SimRoot root(c.geometry);
        for (const auto &path : c.removed)
            root.remove(path);
        if (*c.fail)
            root.fail_requests(c.fail);
        if (c.touch)
            root.set_touch_device(*c.touch);
        const ProbeRun run = run_probe(root);
        const std::string what = !c.removed.empty() ? c.removed.front()
                                 : *c.fail          ? c.fail
                                 : c.touch          ? c.touch->name
                                                    : "line length " + std::to_string(c.geometry.line_length) + ", " +
                                                 std::to_string(c.geometry.format.bits_per_pixel) + " bpp";
        EXPECT_EQ(run.status, c.status) << what;
        EXPECT_EQ(run.out, c.out) << what;
        EXPECT_EQ(run.err, c.err) << what;
    }
}

// The display the programs open: TOUCHDESK_DISPLAY's device, else /dev/fb0,
// and the DRM card only on a board without /dev/fb0; a board with /dev/fb0
// and no setting never touches the card.
TEST(Bringup, TheDisplayIsTheSettingsElseTheFramebufferElseTheCard)
{
    const struct {
        const char *name;
        bool framebuffer;
        const char *setting;
        int status;
        bool card_used;
        std::string err;
    } cases[] = {
        {"both", true, nullptr, 0, false, ""},
        {"only the card", false, nullptr, 0, true, ""},
        {"both, the card named", true, "/dev/dri/card0", 0, true, ""},
        {"only the card, the framebuffer named", false, "/dev/fb0", 1, false,
         "open /dev/fb0: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimRoot root;
        root.set_drm_card({}, !c.framebuffer);
        const std::string fb_before = c.framebuffer ? read_file(root.host("/dev/fb0")) : "";
        if (c.setting != nullptr)
            setenv("TOUCHDESK_DISPLAY", c.setting, 1);
        const ProbeRun run = run_probe(root);
        unsetenv("TOUCHDESK_DISPLAY");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        const std::vector<std::string> records = root.drm_records();
        EXPECT_EQ(std::count(records.begin(), records.end(), "setcrtc 61 800x480 connector 41"), c.card_used ? 1 : 0);
        if (c.framebuffer && c.card_used) {
            EXPECT_EQ(read_file(root.host("/dev/fb0")), fb_before) << "the framebuffer was drawn on";
        }
    }
}

// The console's record after the probe: it is held in graphics mode and given
// back at exit, also when it was found in graphics mode (left so by a program
// a SIGKILL ended, which no later program would otherwise give back).
TEST(Bringup, ConsoleInGraphicsModeForTheProgramsLife)
{
    const struct {
        const char *before, *after;
    } cases[] = {
        {"", "graphics\ntext\n"},
        {"graphics\ntext\n", "graphics\ntext\ngraphics\ntext\n"},
        {"graphics\n", "graphics\ngraphics\ntext\n"},
    };
    for (const auto &c : cases) {
        SimRoot root;
        std::ofstream(root.host("/dev/tty0")) << c.before;
        const ProbeRun run = run_probe(root);
        EXPECT_EQ(run.status, 0) << c.before;
        EXPECT_EQ(run.out, "init ok\n") << c.before;
        EXPECT_EQ(run.err, "") << c.before;
        EXPECT_EQ(read_file(root.host("/dev/tty0")), c.after) << c.before;
    }
}

// A program that ends itself mid-tone by a crash or a broken pipe leaves the
// buzzer off and the console in text mode, and still dies of its signal.
TEST(Bringup, CrashSignalsSilenceTheBuzzerAndGiveTheConsoleBack)
{
    const struct {
        const char *how;
        int status;
        std::string out;
    } cases[] = {
        // Standard output is a file here: its "init ok" is still buffered when the signal ends the probe.
        {"abort", 128 + SIGABRT, ""},
        {"fault", 128 + SIGSEGV, ""},
        {"pipe", 128 + SIGPIPE, ""},
        // A crash reporter found at start still gets the fault, after the buzzer is off.
        {"reported-fault", 7, "reported\n"},
    };
    // A sanitizer build's own crash handler would report the fault and end
    // the probe with its status; the cases are about the program's handler.
    const char *old_asan = std::getenv("ASAN_OPTIONS");
    const std::string kept = old_asan ? old_asan : "";
    setenv("ASAN_OPTIONS", (kept + (kept.empty() ? "" : ":") + "handle_segv=0:handle_sigbus=0:handle_sigfpe=0").c_str(),
           1);
    for (const auto &c : cases) {
        SimRoot root;
        std::ofstream(root.host("/dev/tty0")).flush();
        const ProbeRun run = run_probe(root, {c.how});
        EXPECT_EQ(run.status, c.status) << c.how << ": " << run.out << run.err;
        EXPECT_EQ(run.out, c.out) << c.how;
        EXPECT_EQ(read_file(root.host("/sys/kernel/tarn_ctrl/beep")), std::string(4, '\0')) << c.how;
        EXPECT_EQ(read_file(root.host("/dev/tty0")), "graphics\ntext\n") << c.how;
    }
    if (old_asan)
        setenv("ASAN_OPTIONS", kept.c_str(), 1);
    else
        unsetenv("ASAN_OPTIONS");
}

TEST(Bringup, ConsoleBackInGraphicsModeAfterTheGame)
{
    SimRoot root;
    root.export_env();
    std::ofstream(root.host("/dev/tty0")).flush();
    device_init();
    // A game that gave the console back to text on its way out.
    std::ofstream(root.host("/dev/tty0"), std::ios::app) << "text\n";
    fb_reset();
    EXPECT_EQ(read_file(root.host("/dev/tty0")), "graphics\ntext\ngraphics\n");
    device_deinit();
    EXPECT_EQ(read_file(root.host("/dev/tty0")), "graphics\ntext\ngraphics\ntext\n");
}

TEST(Bringup, InitAndDeinitInProcess)
{
    SimRoot root;
    root.export_env();
    EXPECT_EQ(device_init(), 0);
    EXPECT_NE(fb_state().map, nullptr);
    fb_fill(0, 0, 800, 480, 0xFFFFFF);
    beep_on();
    led_on(4);
    device_deinit();
    EXPECT_EQ(fb_state().fd, -1);
    EXPECT_EQ(fb_state().map, nullptr);
    const std::string screen = read_file(root.host("/dev/fb0"));
    EXPECT_EQ(screen.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(read_file(root.host("/sys/kernel/tarn_ctrl/beep")), std::string(4, '\0'));
    // LEDs keep their state.
    EXPECT_EQ(read_file(root.host("/sys/class/leds/led4/brightness")), "1");
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
    device_deinit();
}

TEST(Bringup, SilencesABuzzerLeftSounding)
{
    // A program killed mid-tone before this start left the driver on.
    SimRoot root;
    root.export_env();
    std::ofstream(root.host("/sys/kernel/tarn_ctrl/beep"), std::ios::binary).write("\x01\0\0\0", 4);
    device_init();
    EXPECT_EQ(read_file(root.host("/sys/kernel/tarn_ctrl/beep")), std::string(4, '\0'));
    device_deinit();
}

TEST(Bringup, MissingLedOneIsTheResult)
{
    SimRoot root;
    root.export_env();
    root.remove("/sys/class/leds/led1/brightness");
    const auto [result, err] = with_stderr(device_init);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "/sys/class/leds/led1/brightness: No such file or directory\n");
    device_deinit();
}

}  // namespace
