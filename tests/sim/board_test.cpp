// The board model against a stand-in program: lines, touch, pixels, the
// infrared module, buzzer and LED timelines, missing devices, the launcher.
#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "emulation.h"
#include "model/sim_board.h"

using namespace boardsim;

namespace {

// Fixture for the tests that need the probe running on a default board. Each test gets a fresh
// board and program, drives it through the touch queue or serial port, then waits for the line,
// pixel or timeline entry the probe produces in answer.
class BoardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The probe prints its ready line after opening its devices and setting the port raw, so a
        // test body can send input straight away.
        board.start({BOARD_PROBE});
        ASSERT_TRUE(board.wait_line("ready 800x480")) << board.program().last_line(Stream::err);
    }
    SimBoard board;
};

}  // namespace

TEST_F(BoardTest, TapReachesTheProgramAtTheRequestedPoint)
{
    // The first two points lie on panel edges, yet neither has both coordinates below 10, which
    // would end the probe with status 3.
    for (auto [x, y] : {std::pair{0, 479}, {799, 0}, {400, 240}, {123, 321}}) {
        board.tap(x, y);
        ASSERT_TRUE(board.wait_line("touch " + std::to_string(x) + " " + std::to_string(y)));
        EXPECT_TRUE(board.wait_pixel(x, y, 0x00FF00));
    }
}

TEST_F(BoardTest, BatchesArriveInOrder)
{
    // With the touch record first, the probe places a press at the coordinates it read before.
    // Without this tap those would still be 0, 0, inside that corner.
    board.tap(200, 200);  // away from the corner that ends the probe
    board.set_touch_first(true);
    board.press(10, 20);
    board.move(30, 40);
    board.release();
    board.event(3, 47, 5);
    // The raw values invert the probe's scaling: 13 * 800 / 1024 gives 10 and 39 * 800 / 1024
    // gives 30.
    for (const char *line : {"ev 1 330 1", "ev 3 0 13", "ev 0 0 0", "ev 3 0 39", "ev 1 330 0", "ev 3 47 5"})
        EXPECT_TRUE(board.wait_line(line)) << line;
}

TEST_F(BoardTest, TouchConsumedOnlyOnceTheProgramHasReadEverything)
{
    board.tap(300, 300);
    EXPECT_TRUE(board.wait_touch_consumed());
    EXPECT_TRUE(board.wait_line("touch 300 300"));
    board.tap(310, 310);
    EXPECT_TRUE(board.wait_touch_read());
    EXPECT_TRUE(board.wait_line("touch 310 310"));

    SimBoard idle;
    HostTool host_tool;
    // This program never opens the touch device and outlives both 200 ms waits, so neither can
    // succeed.
    idle.start({"sh", "-c", "echo up; sleep 5"});
    ASSERT_TRUE(idle.wait_line("up"));
    idle.tap(300, 300);
    EXPECT_FALSE(idle.wait_touch_consumed(Millis(200)));
    EXPECT_FALSE(idle.wait_touch_read(Millis(200)));
}

TEST_F(BoardTest, IrPiecesArriveIntactAndTransmitFramesAreSplit)
{
    board.ir_bytes({0x12}, 1);
    // The first two bytes complete the code begun by 0x12. The second code starts with the
    // transmit frame's own header, so its frame is A1 F1 A1 F1 00 and must not be split at the
    // inner A1 F1.
    board.ir_bytes({0x34, 0x56, 0xA1, 0xF1, 0x00}, 1, Millis(20));
    ASSERT_TRUE(board.wait_line("ir 12 34 56"));
    ASSERT_TRUE(board.wait_line("ir A1 F1 00"));
    ASSERT_TRUE(wait_for([&] { return board.tx_frames().size() == 2; }, Millis(5000)));
    auto frames = board.tx_frames();
    EXPECT_EQ(frames[0].code, (std::array<uint8_t, 3>{0x12, 0x34, 0x56}));
    EXPECT_EQ(frames[1].code, (std::array<uint8_t, 3>{0xA1, 0xF1, 0x00}));
    // Two frames of five bytes: the received codes must not be counted as transmitted.
    EXPECT_EQ(board.tx_bytes().size(), 10u);
}

TEST_F(BoardTest, ToneAndLedTimelines)
{
    EXPECT_FALSE(board.outputs().led_on(2));
    board.ir_send(0x01, 0x02, 0x03);
    // The probe handles codes one after another, so once LED 2 is on, the tone before it has
    // already ended.
    board.ir_send(0x0A, 0x0B, 0x0C);
    ASSERT_TRUE(wait_for([&] { return board.outputs().led_on(2); }, Millis(5000)));
    // The exact comparison below cannot rest on measured time, since a full usleep lasts at least
    // as long as asked and usually a little longer.
    ASSERT_TRUE(board.outputs().last_tone_ms().has_value());
    // The probe sleeps 50 ms between its two writes.
    EXPECT_EQ(*board.outputs().last_tone_ms(), 50.0);
    EXPECT_EQ(board.outputs().tones().size(), 1u);
    EXPECT_FALSE(board.outputs().led_on(1));
    EXPECT_THROW(board.outputs().led_on(6), std::out_of_range);
}

TEST_F(BoardTest, StopEndsTheProgramWithSigterm)
{
    board.stop();
    EXPECT_EQ(board.exit_status(), 128 + 15);
}

TEST_F(BoardTest, HungUpPortLeavesTheProgramRunning)
{
    board.hang_up_pty();
    // The probe acts on the port only when read returns more than 0, so a dead port leaves its
    // loop polling touch.
    EXPECT_THROW(board.ir_send(1, 2, 3), std::runtime_error);
    board.tap(50, 50);
    EXPECT_TRUE(board.wait_line("touch 50 50"));
}

TEST(BoardMissingDevice, ProgramSeesTheDeviceGone)
{
    struct Case {
        const char *path, *message;
        // The expected exit status, or -1 where the probe only reports the missing device and
        // carries on to its ready line.
        int status;
    };
    for (Case c : {Case{"/dev/fb0", "open /dev/fb0: No such file or directory", 1},
                   Case{"/dev/input/event0", "open /dev/input/event0: No such file or directory", 1},
                   Case{"/dev/ttySAC1", "ttySAC1: No such file or directory", -1}}) {
        SimBoard board;
        board.root().remove(c.path);
        board.start({BOARD_PROBE});
        EXPECT_TRUE(board.wait_stderr(c.message)) << c.path;
        if (c.status >= 0)
            EXPECT_EQ(board.exit_status(), c.status) << c.path;
        else
            EXPECT_TRUE(board.wait_line("ready 800x480")) << c.path;
    }
}

TEST(BoardLaunch, LauncherGetsTheBoardVariablesThroughQemuSetEnv)
{
    setenv("BOARDSIM_LAUNCHER", "env", 1);
    setenv("ASAN_OPTIONS", "halt_on_error=1", 1);
    auto env = board_environment("/r");
    unsetenv("BOARDSIM_LAUNCHER");
    // Matches only at the start of an entry, so a variable nested inside QEMU_SET_ENV does not
    // count. It captures env by reference and therefore also sees the later reassignment.
    auto has = [&](const std::string &prefix) {
        return std::any_of(env.begin(), env.end(), [&](const std::string &e) { return e.rfind(prefix, 0) == 0; });
    };
    EXPECT_FALSE(has("LD_PRELOAD="));
    EXPECT_FALSE(has("BOARDSIM_ROOT="));
    EXPECT_TRUE(has("QEMU_SET_ENV=LD_PRELOAD=" + interposer_path() +
                    ",BOARDSIM_ROOT=/r,ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:halt_on_error=1"));

    env = board_environment("/r");
    EXPECT_TRUE(has("LD_PRELOAD=" + interposer_path()));
    EXPECT_TRUE(has("ASAN_OPTIONS=verify_asan_link_order=0:halt_on_error=1"));
    EXPECT_FALSE(has("QEMU_SET_ENV="));
    unsetenv("ASAN_OPTIONS");

    // A launcher really runs in front of the program.
    setenv("BOARDSIM_LAUNCHER", "env FROM_LAUNCHER=1", 1);
    SimBoard board;
    board.start({"sh", "-c", "echo $FROM_LAUNCHER"});
    unsetenv("BOARDSIM_LAUNCHER");
    EXPECT_TRUE(board.wait_line("1"));
}

TEST(BoardScreen, PixelFollowsThePanOffset)
{
    FbGeometry g;
    g.xres = 4;
    g.yres = 2;
    g.line_length = 16;
    g.pages = 2;
    SimBoard board(g);
    HostTool host_tool;
    // Byte 36 is pixel (1, 0) of the second page: two rows of 16 bytes, then one 4-byte pixel.
    board.start({"sh", "-c",
                 "printf '\\001\\002\\003\\004' | dd of=/dev/fb0 bs=1 seek=36 conv=notrunc 2>/dev/null; echo done"});
    ASSERT_TRUE(board.wait_line("done"));
    EXPECT_EQ(board.pixel(1, 0), 0u);
    {
        // The inner scope closes the stream, so the offset is written out before the pixel is
        // read. A vertical offset of 2 equals yres and shows the second page.
        std::ofstream pan(board.root().host("/dev/fb0.pan"));
        pan << "0 2 1\n";
    }
    EXPECT_EQ(board.pixel(1, 0), 0x04030201u);
    EXPECT_THROW(board.pixel(4, 0), std::out_of_range);
}

// A colour as a quantising display shows it, which expect-pixel and the
// pictures' probes wait for: each colour cut to its length in the layout and
// widened again, on the model's own rule.
TEST(BoardScreen, ExpectedColourIsQuantisedLikeTheDisplay)
{
    const struct {
        const char *name;
        FbFormat format;
        unsigned line;
        // For RGB565, red 0x12 keeps its top five bits, 2, and widens to 2 << 3 | 2 >> 2 = 0x10;
        // green 0x34 survives six bits, and blue 0x56 becomes 0x52.
        uint32_t shown;  // 0x123456 on that display
        // The lengths are passed explicitly because the XRGB8888 bytes end in a zero, which would
        // otherwise cut the string short.
        std::string stored;  // and its bytes there
    } cases[] = {
        {"XRGB8888", FbFormat{}, 16, 0x123456, std::string("\x56\x34\x12\0", 4)},
        {"RGB565", FbFormat{16, 11, 5, 0}, 8, 0x103452, std::string("\xAA\x11", 2)},
        {"XRGB1555", FbFormat{16, 10, 5, 0, 5, 5, 5}, 8, 0x103152, std::string("\xCA\x08", 2)},
        {"BGR888", FbFormat{24, 0, 8, 16}, 12, 0x123456, std::string("\x12\x34\x56", 3)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FbGeometry g;
        g.xres = 4;
        g.yres = 2;
        g.line_length = c.line;
        g.format = c.format;
        g.put = FbPut::refuse;
        SimBoard board(g);
        EXPECT_EQ(board.screen().shown(0x123456), c.shown);
        {
            // No program runs here; the bytes go straight into the framebuffer's file, and closing
            // the stream flushes them before the checks.
            std::fstream fb(board.root().host("/dev/fb0"), std::ios::in | std::ios::out | std::ios::binary);
            fb.write(c.stored.data(), static_cast<std::streamsize>(c.stored.size()));
        }
        EXPECT_EQ(board.pixel(0, 0), c.shown);
        EXPECT_TRUE(board.wait_pixel(0, 0, 0x123456, boardsim::Millis(0)));
        EXPECT_TRUE(board.still_screen({{0, 0, 0x123456}}, boardsim::Millis(1000)).has_value());
        // The value is 0x1A3457. Its changed blue bit would vanish in five bits, but red 0x1A
        // gives 3 instead of 2 there, so it differs in every layout.
        EXPECT_FALSE(board.wait_pixel(0, 0, 0x123457 ^ 0x080000, boardsim::Millis(0)));
    }
}
