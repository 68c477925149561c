// boardcheck on the simulated board: its line for each device, its exit
// status, and that it leaves the devices as they were.
#include <stdlib.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board_process.h"
#include "files.h"
#include "model/sim_board.h"
#include "model/sim_root.h"
#include "touch_panel.h"

using boardsim::FbFormat;
using boardsim::FbGeometry;
using boardsim::FbPut;
using boardsim::parse_panel;
using boardsim::SimBoard;
using boardsim::SimRoot;
using boardsim::TouchAxis;
using boardsim::TouchDevice;

namespace {

// board_lines and device_order are built from these strings when the program starts, in the order
// of definition within the file, so the strings have to stay above them.
const std::string xrgb_text = "32 bits per pixel (red at 16, green at 8, blue at 0)";
// Holds the size and page count as well, unlike xrgb_text, because the cases repeat the whole
// description when the driver keeps its format.
const std::string rgb565_text = "800x480, 16 bits per pixel (red at 11, green at 5, blue at 0), 1 page";
const std::string exits = ": the programs exit with status 1 at start: FAIL";
const std::string converted_565 = "\"boardsim\", a framebuffer driver, RGB565: the programs draw 32-bit XRGB in memory "
                                  "and put it on the display converted: ok";
const std::string leds = "/sys/class/leds/led";

// The lines of a board with every device as the programs expect it (the
// simulator's serial port is a pseudo-terminal, raw at its default speed).
const std::map<std::string, std::string> board_lines = {
    {"/dev/fb0", "800x480, " + xrgb_text + ", 1 page: ok"},
    {"/dev/input/event0", "\"boardsim touch panel\", X 0 to 1023, Y 0 to 1023: the panel the calibration expects: ok"},
    {"/dev/ttySAC1", "a terminal, 38400 baud, 8 data bits, no parity, 1 stop bit, raw (touchdesk sets 9600 baud, 8 "
                     "data bits, no parity, 1 stop bit, raw): ok"},
    {"/sys/kernel/tarn_ctrl/beep", "writable: ok"},
    {leds + "1/brightness", "writable: ok"},
    {leds + "2/brightness", "writable: ok"},
    {leds + "3/brightness", "writable: ok"},
    {leds + "4/brightness", "writable: ok"},
    {leds + "5/brightness", "writable: ok"},
    {"display", "\"boardsim\", a framebuffer driver, XRGB8888: the programs draw straight into it: ok"},
};
// The order in which the lines are expected; a map would sort them by name. The card is listed
// although board_lines has no entry for it, so its line is expected just in the cases that give
// one.
const std::vector<std::string> device_order = {
    "/dev/fb0",
    "/dev/dri/card0",
    "display",
    "/dev/input/event0",
    "/dev/ttySAC1",
    "/sys/kernel/tarn_ctrl/beep",
    leds + "1/brightness",
    leds + "2/brightness",
    leds + "3/brightness",
    leds + "4/brightness",
    leds + "5/brightness",
};

// An 800x480 display of 16 bits per pixel: 800 * 2 = 1600 bytes a row, red at bit 11, green at 5,
// blue at 0. put decides how the driver answers a request for another format: it takes it, refuses
// it, or answers and keeps its own.
FbGeometry rgb565(FbPut put)
{
    return {800, 480, 1600, 1, 0, {16, 11, 5, 0}, put};
}

// One board and what boardcheck must say of it. The defaults describe a board with every device in
// order, so a case states just its differences; setup changes the simulated root after it is made
// and before the program runs.
struct Case {
    const char *name;
    FbGeometry geometry = {};
    std::function<void(SimRoot &)> setup = {};
    std::vector<std::string> args = {};
    int status = 0;
    // The lines that differ from board_lines, by device.
    std::map<std::string, std::string> lines = {};
    // What the display was asked to switch to.
    std::vector<FbFormat> switches = {};
};

// The settings' lines of a board that sets none.
const std::string settings_lines = "TOUCHDESK_DISPLAY: found: default\n"
                                   "TOUCHDESK_ROTATE: 0: default\n"
                                   "TOUCHDESK_TOUCH: found: default\n"
                                   "TOUCHDESK_CALIBFILE: none: default\n"
                                   "TSLIB_CALIBFILE: none: default\n"
                                   "TOUCHDESK_TOUCH_SWAP_XY: 0: default\n"
                                   "TOUCHDESK_TOUCH_INVERT_X: 0: default\n"
                                   "TOUCHDESK_TOUCH_INVERT_Y: 0: default\n";

// Puts together the whole of standard output: for each device in order the case's own line, else
// the one from board_lines, then the settings. An empty string in the case takes a line away, as
// for the display when there is no framebuffer.
std::string expected_output(const Case &c)
{
    std::string out;
    for (const auto &device : device_order) {
        const auto changed = c.lines.find(device);
        // A device in neither map has no line, nor one whose line is empty.
        if (changed == c.lines.end() && !board_lines.contains(device))
            continue;
        // The first test guards the second: changed may be dereferenced only when the device was
        // found in the case's map.
        if (changed == c.lines.end() || !changed->second.empty())
            out += device + ": " + (changed != c.lines.end() ? changed->second : board_lines.at(device)) + "\n";
    }
    return out + settings_lines;
}

// Every file of the board's devices but the touch FIFO and the port's link.
std::map<std::string, std::string> device_files(const SimRoot &root)
{
    std::map<std::string, std::string> files;
    // The framebuffer's geometry file is compared too, so a change of format shows even when no
    // pixel was touched.
    for (const auto &path : {"/dev/fb0", "/dev/fb0.geom", "/sys/kernel/tarn_ctrl/beep"})
        files[path] = read_file(root.host(path));
    for (int n = 1; n <= 5; ++n)
        files[leds + std::to_string(n)] = read_file(root.host(leds + std::to_string(n) + "/brightness"));
    return files;
}

void remove(SimRoot &root, std::initializer_list<const char *> paths)
{
    for (const char *p : paths)
        root.remove(p);
}

TEST(Boardcheck, ALineForEachDevice)
{
    const std::string not_panel = ": the programs start, but touches will not work: FAIL";
    // The fields stand in the order of Case: name, geometry, setup, args, status, lines, switches,
    // with {} keeping a default. The geometry's third number is the row's length in bytes: 3202 /
    // 4 is 800.5 pixels, which is why that case fails.
    const Case cases[] = {
        {"every device there"},
        {"no framebuffer",
         {},
         [](SimRoot &r) { remove(r, {"/dev/fb0"}); },
         {},
         1,
         {{"/dev/fb0", "missing" + exits}, {"display", ""}}},
        {"framebuffer refuses the geometry request",
         {},
         [](SimRoot &r) { r.fail_requests("vscreeninfo"); },
         {},
         1,
         {{"/dev/fb0", "FBIOGET_VSCREENINFO failed (Input/output error), not a framebuffer?" + exits},
          {"display", ""}}},
        {"rows not whole pixels",
         {800, 480, 3202},
         {},
         {},
         1,
         {{"/dev/fb0",
           "800x480, " + xrgb_text + ", 1 page; line length 3202 is not a whole number of 32-bit pixels" + exits},
          {"display", "\"boardsim\", a framebuffer driver, XRGB8888: the programs cannot draw on a line length that "
                      "is not a whole number of pixels: FAIL"}}},
        {"16 bpp the driver would switch",
         rgb565(FbPut::accept),
         {},
         {},
         0,
         {{"/dev/fb0",
           rgb565_text + "; the driver can switch it to " + xrgb_text + ", as the programs do at start: ok"},
          {"display", "\"boardsim\", a framebuffer driver, XRGB8888 once switched: the programs draw straight into "
                      "it: ok"}}},
        {"16 bpp the driver refuses to switch",
         rgb565(FbPut::refuse),
         {},
         {},
         0,
         {{"/dev/fb0", rgb565_text + "; the driver does not take " + xrgb_text + ": ok"}, {"display", converted_565}}},
        // Answered, and the format stays: the answer shows it.
        {"16 bpp the driver answers and keeps",
         rgb565(FbPut::ignore),
         {},
         {},
         0,
         {{"/dev/fb0", rgb565_text + "; the driver does not take " + xrgb_text + ": ok"}, {"display", converted_565}}},
        // Only a display that cannot show true colour is refused.
        {"8 bpp the driver refuses to switch",
         {800, 480, 800, 1, 0, {8, 0, 0, 0}, FbPut::refuse},
         {},
         {},
         1,
         {{"/dev/fb0",
           "800x480, 8 bits per pixel (red at 0, green at 0, blue at 0), 1 page; the driver does not take " +
               xrgb_text + exits},
          {"display", "\"boardsim\", a framebuffer driver, 8-bit (red 0/5, green 0/6, blue 0/5): the programs cannot "
                      "draw on a palette or monochrome display: FAIL"}}},
        {"16 bpp switched with --try-format",
         rgb565(FbPut::accept),
         {},
         {"--try-format"},
         0,
         {{"/dev/fb0", rgb565_text + "; switched to 800x480, " + xrgb_text + ", 1 page: ok"}},
         {FbFormat{}}},
        {"16 bpp kept despite --try-format",
         rgb565(FbPut::ignore),
         {},
         {"--try-format"},
         0,
         {{"/dev/fb0", rgb565_text + "; asked for " + xrgb_text + ", the driver kept " + rgb565_text + ": ok"},
          {"display", converted_565}},
         {FbFormat{}}},
        {"32 bpp with --try-format asks nothing",
         {800, 480, 3200, 2},
         {},
         {"--try-format"},
         0,
         {{"/dev/fb0", "800x480, " + xrgb_text + ", 2 pages: ok"}}},
        {"no touch device",
         {},
         [](SimRoot &r) { remove(r, {"/dev/input/event0"}); },
         {},
         1,
         {{"/dev/input/event0", "missing" + exits}}},
        {"keys at the panel's path",
         {},
         [](SimRoot &r) {
             // A device that answers as an input device but has neither axis. The programs would
             // still start, yet the status is 1, as touches cannot work.
             r.set_touch_device({"gpio-keys", std::nullopt, std::nullopt});
         },
         {},
         1,
         {{"/dev/input/event0", "\"gpio-keys\", no X axis, no Y axis: not a touch panel; the programs start, but "
                                "touches will not work: FAIL"}}},
        // A name could otherwise end the line and forge one of its own.
        {"a panel whose name holds a newline",
         {},
         [](SimRoot &r) { r.set_touch_device({"panel\n/dev/ttySAC1: ok"}); },
         {},
         0,
         {{"/dev/input/event0", "\"panel\\n/dev/ttySAC1: ok\", X 0 to 1023, Y 0 to 1023: the panel the calibration "
                                "expects: ok"}}},
        {"a panel of another range",
         {},
         [](SimRoot &r) {
             // Both axes exist, so it is a panel, but its range is about four times that of the
             // calibration. That counts as a failure, because touches would land in the wrong
             // place.
             r.set_touch_device({"ADS", TouchAxis{0, 4095}, TouchAxis{0, 4095}});
         },
         {},
         1,
         {{"/dev/input/event0", "\"ADS\", X 0 to 4095, Y 0 to 4095; touches are calibrated for X 0 to 1024, Y 95 to "
                                "600: the programs start, but touches land away from the finger: FAIL"}}},
        {"optional devices missing",
         {},
         [](SimRoot &r) {
             // LEDs 2 to 4 stay and keep their usual lines, which shows that each LED is judged by
             // itself. None of the missing devices is needed, so the status remains 0.
             remove(r, {"/dev/ttySAC1", "/sys/kernel/tarn_ctrl/beep", "/sys/class/leds/led1/brightness",
                        "/sys/class/leds/led5/brightness"});
         },
         {},
         0,
         {{"/dev/ttySAC1", "missing: touchdesk runs without the infrared module: not used"},
          {"/sys/kernel/tarn_ctrl/beep", "missing: the programs run without the buzzer: not used"},
          {leds + "1/brightness", "missing: the programs run without LED 1: not used"},
          {leds + "5/brightness", "missing: the programs run without LED 5: not used"}}},
        {"a DRM card beside the framebuffer",
         {},
         [](SimRoot &r) {
             boardsim::DrmCard card;
             card.driver = "virtio_gpu";
             // A star marks the connector's preferred mode and comes out as "(preferred)". The
             // modes are listed in the order given here, not sorted, and a connector without any
             // says "no modes".
             card.connectors = {{"HDMI-A-1", "disconnected", {}},
                                {"Virtual-1", "connected", {"1024x768", "800x480*", "640x480"}}};
             // Without a second argument the card is added and /dev/fb0 stays, so the display's
             // line is still the framebuffer's and the card is reported as not used.
             r.set_drm_card(card);
         },
         {},
         0,
         {{"/dev/dri/card0", "DRM card \"virtio_gpu\", dumb buffers; HDMI-A-1 disconnected: no modes; Virtual-1 "
                             "connected: 1024x768, 800x480 (preferred), 640x480: the programs use /dev/fb0: "
                             "not used"}}},
        // Without /dev/fb0 the programs take the card: its connector and mode.
        {"only a DRM card",
         {},
         [](SimRoot &r) {
             boardsim::DrmCard card;
             card.connectors = {{"HDMI-A-1", "connected", {"1280x720*", "800x480"}}};
             // The second argument takes /dev/fb0 away, which leaves the card as the display. Its
             // mode of 1280x720 is larger than the programs' 800x480 picture, hence "at its top
             // left" in the display's line.
             r.set_drm_card(card, true);
         },
         {},
         0,
         {{"/dev/fb0", "missing: the programs use /dev/dri/card0: not used"},
          {"/dev/dri/card0",
           "DRM card \"boardsim\", dumb buffers; HDMI-A-1 connected: 1280x720 (preferred), 800x480: ok"},
          {"display", "DRM card \"boardsim\", HDMI-A-1 at 1280x720, two dumb buffers: the programs draw 32-bit XRGB in "
                      "memory and put it on the card, at its top left: ok"}}},
        // What would stop the display is named; a driver's name cannot work the
        // terminal (the card's description takes no blank in it).
        {"only a DRM card, of no use",
         {},
         [](SimRoot &r) {
             boardsim::DrmCard card;
             // The escape byte followed by [2J would clear a terminal. The expected line holds it
             // as the four printable characters \x1B, so the name is shown and not acted on.
             card.driver = "gpu\x1b[2J";
             card.dumb = false;
             // The card has two faults at once, no dumb buffers and a single mode smaller than
             // 800x480. Both must be named, and the display's own line is left out since there is
             // nothing to draw on.
             card.connectors = {{"DPI-1", "connected", {"640x480*"}}};
             r.set_drm_card(card, true);
         },
         {},
         1,
         {{"/dev/fb0", "missing: the programs use /dev/dri/card0: not used"},
          {"display", ""},
          {"/dev/dri/card0", "DRM card \"gpu\\x1B[2J\", no dumb buffers; DPI-1 connected: 640x480 (preferred); "
                             "no mode of at least 800x480 on DPI-1" +
                                 exits}}},
        {"a plain file at the serial port's path",
         {},
         [](SimRoot &r) {
             // The port's path is a link to the pseudo-terminal. It has to go first, or the write
             // would follow it to the terminal instead of making a plain file.
             r.remove("/dev/ttySAC1");
             write_file(r.host("/dev/ttySAC1"), "");
         },
         {},
         0,
         {{"/dev/ttySAC1",
           "not a terminal (Inappropriate ioctl for device): touchdesk runs without the infrared module: not used"}}},
    };
    // Each case runs the real program once on a root of its own, so nothing that setup or the
    // program changes carries over to the next one.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimRoot root(c.geometry);
        // Calling an empty std::function throws, and the cases that change nothing leave setup
        // empty.
        if (c.setup)
            c.setup(root);
        // Taken after setup, so that the case's own changes are not mistaken for the program's.
        const auto before = device_files(root);
        std::vector<std::string> argv = {BOARDCHECK};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        BoardProcess run(root.path(), argv);
        EXPECT_EQ(run.exit_status(), c.status);
        EXPECT_EQ(run.out(), expected_output(c));
        EXPECT_EQ(run.err(), "");
        // Lists the formats the display was really asked to take. It stays empty without
        // --try-format, even where the output says the driver can switch; with the option and a
        // 16-bit display it holds one default FbFormat, the 32-bit one.
        EXPECT_EQ(root.format_requests(), c.switches);
        // Nothing written to the buzzer or an LED, and the display untouched
        // unless it was switched.
        EXPECT_EQ(read_file(root.host("/outputs.log")), "");
        // A case that expects a request is left out of the comparison, also the one where the
        // driver keeps its format.
        if (c.switches.empty()) {
            EXPECT_EQ(device_files(root), before);
        }
    }
}

// A setting is said with its value and whether it was set; a value it does
// not take is said on standard error, and the default is in force.
TEST(Boardcheck, SaysTheSettingsInForce)
{
    // value is what the environment holds, line the setting's line on standard output, and err the
    // whole of standard error, empty when the value is taken.
    const struct {
        const char *value;
        std::string line;
        std::string err;
    } cases[] = {
        {"90", "TOUCHDESK_ROTATE: 90: set\n", ""},
        {"45", "TOUCHDESK_ROTATE: 0: default\n", "TOUCHDESK_ROTATE=45: takes 0, 90, 180 or 270; 0 is used\n"},
        {"9\n0", "TOUCHDESK_ROTATE: 0: default\n", "TOUCHDESK_ROTATE=9\\n0: takes 0, 90, 180 or 270; 0 is used\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        SimRoot root;
        // The setting goes through the test's own environment, which the started program inherits.
        // It is removed as soon as the program has been started, so that later tests run with the
        // default.
        setenv("TOUCHDESK_ROTATE", c.value, 1);
        BoardProcess run(root.path(), {BOARDCHECK});
        unsetenv("TOUCHDESK_ROTATE");
        EXPECT_EQ(run.exit_status(), 0);
        const std::string out = run.out();
        // The text begins with the end of the last LED's line and runs on without a gap, so it
        // also fixes that the settings follow the devices directly and that the rotation comes
        // second among them.
        EXPECT_NE(out.find("/brightness: writable: ok\nTOUCHDESK_DISPLAY: found: default\n" + c.line),
                  std::string::npos)
            << out;
        EXPECT_EQ(run.err(), c.err);
    }
}

// A card named by the setting is the display, though /dev/fb0 is there.
TEST(Boardcheck, TheDisplaySettingNamesTheDeviceUsed)
{
    SimRoot root;
    // A default card: the expected lines show it as driver \"boardsim\" with one connector,
    // Virtual-1, at 800x480. /dev/fb0 stays in place, so the setting alone makes the card the
    // display.
    root.set_drm_card({});
    setenv("TOUCHDESK_DISPLAY", "/dev/dri/card0", 1);
    BoardProcess run(root.path(), {BOARDCHECK});
    unsetenv("TOUCHDESK_DISPLAY");
    EXPECT_EQ(run.exit_status(), 0);
    const std::string out = run.out();
    // The start of the output is compared, so these three lines must come first and in this order.
    // The mode is exactly the picture's size, so the display's line does not end in \"at its top
    // left\" as it does for 1280x720.
    EXPECT_TRUE(out.starts_with("/dev/fb0: a framebuffer device: the programs use /dev/dri/card0: not used\n"
                                "/dev/dri/card0: DRM card \"boardsim\", dumb buffers; Virtual-1 connected: 800x480 "
                                "(preferred): ok\n"
                                "display: DRM card \"boardsim\", Virtual-1 at 800x480, two dumb buffers: the programs "
                                "draw 32-bit XRGB in memory and put it on the card: ok\n"))
        << out;
    // The newline in front ties the match to the start of a line.
    EXPECT_NE(out.find("\nTOUCHDESK_DISPLAY: /dev/dri/card0: set\n"), std::string::npos) << out;
}

// Status 2 sets a wrong call apart from status 1, a device that failed. Nothing may reach standard
// output, and only the first line of the usage text is fixed.
TEST(Boardcheck, WrongArgumentIsRefused)
{
    SimRoot root;
    BoardProcess run(root.path(), {BOARDCHECK, "--switch"});
    EXPECT_EQ(run.exit_status(), 2);
    EXPECT_EQ(run.out(), "");
    EXPECT_TRUE(run.err().starts_with("usage: boardcheck [--try-format]\n")) << run.err();
}

// ---- touch panels of other kinds ------------------------------------------------

// The panel's line names its kind, its ranges, whether event0 is the panel
// and the calibration in force.
TEST(Boardcheck, NamesEachKindOfPanel)
{
    const std::string expects = ": the panel the calibration expects: ok";
    // panel is a description for parse_panel, such as \"single node 1\" for a single-touch panel
    // at event1 instead of event0; line is what follows the device's name and colon.
    const struct {
        const char *panel;
        std::string line;  // with ROOT for the board's folder
    } cases[] = {
        {"single", board_lines.at("/dev/input/event0")},
        {"mt-b", "\"boardsim MT-B panel\", multi-touch (protocol B), contact from the tracking id, X 0 to 1023, Y 0 "
                 "to 1023" +
                     expects},
        {"mt-a", "\"boardsim MT-A panel\", multi-touch (protocol A), contact from the contacts, X 0 to 1023, Y 0 to "
                 "1023" +
                     expects},
        {"mouse", "\"boardsim mouse-like panel\", mouse-like (BTN_LEFT), X 0 to 1023, Y 0 to 1023" + expects},
        {"pressure",
         "\"boardsim pressure panel\", single-touch, contact from pressure, X 0 to 1023, Y 0 to 1023" + expects},
        {"single node 1",
         "\"boardsim touch panel\", X 0 to 1023, Y 0 to 1023; /dev/input/event0 is not the panel" + expects},
        {"single range", "\"boardsim touch panel\", X 0 to 4095, Y 0 to 4095; calibrated by ROOT/etc/pointercal: ok"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.panel);
        // A new board for each case, with its panel set before the program starts, since the
        // program looks for the panel while it runs.
        SimBoard board;
        const auto panel = parse_panel(c.panel);
        board.set_panel(panel);
        // The device's name comes from the panel's node, so the case with node 1 waits for a line
        // that begins with /dev/input/event1.
        std::string want = "/dev/input/event" + std::to_string(panel.node) + ": " + c.line;
        if (const auto at = want.find("ROOT"); at != std::string::npos)
            want.replace(at, 4, board.root().path());
        // The board's folder is known only at run time, so the four letters of ROOT are replaced
        // here, at their first occurrence.
        board.start({BOARDCHECK});
        EXPECT_TRUE(board.wait_line(want)) << testing::PrintToString(board.output_lines(boardsim::Stream::out));
        EXPECT_EQ(board.exit_status(), 0);
    }
}

// --calibrate on a panel of another range (0 to 4095, Y inverted): five taps
// near the targets make a file that puts every point of the screen within 2
// pixels of where the finger was.
TEST(Boardcheck, CalibrationFromFiveTaps)
{
    SimBoard board;
    const auto panel = parse_panel("single range");
    board.set_panel(panel);
    // Kept inside the board's own folder, under a name that differs from the calibration file
    // already in force for this panel.
    const std::string file = board.root().path() + "/made.pointercal";
    board.start({BOARDCHECK, "--calibrate", file});
    // A finger lands a pixel off some targets.
    const int taps[5][4] = {
        {50, 50, 51, 49}, {749, 50, 749, 51}, {749, 429, 748, 429}, {50, 429, 50, 429}, {400, 240, 401, 240}};
    // The first two numbers are the cross the program asks for, the last two where the finger
    // lands: for {50, 50, 51, 49} it waits for the cross at 50, 50 and touches 51, 49. Each tap
    // waits for its line, so that none comes before the program has asked for it.
    for (const auto &t : taps) {
        ASSERT_TRUE(
            board.wait_line("calibrate: touch the cross at " + std::to_string(t[0]) + ", " + std::to_string(t[1])));
        board.tap(t[2], t[3]);
    }
    // The file is read after this line has appeared, so it is complete by then.
    ASSERT_TRUE(board.wait_line("calibrate: " + file + " written"));
    EXPECT_EQ(board.exit_status(), 0);

    TsPointercal cal;
    // A null result means that the file was read; anything else is the reason it was not.
    ASSERT_EQ(ts_read_pointercal(file.c_str(), &cal), nullptr);
    // The same encoding the board uses for its panel, so the loop can make the raw values of a
    // touch anywhere without sending one through the program.
    const boardsim::PanelEncoder encoder(panel);
    int worst = 0;
    // Every fourth column and row: 200 * 120 = 24000 points. Each goes from the screen to the
    // panel's raw values and back through the new calibration, and ought to return to where it
    // began.
    for (int y = 0; y < 480; y += 4) {
        for (int x = 0; x < 800; x += 4) {
            const auto [rx, ry] = encoder.position(boardsim::raw_for_x(x), boardsim::raw_for_y(y));
            int64_t sx = 0, sy = 0;
            cal.apply(rx, ry, &sx, &sy);
            // Keeps the largest error on either axis, not the distance: a point that is 2 off in x
            // and 2 off in y still passes.
            worst = std::max({worst, static_cast<int>(std::abs(sx - x)), static_cast<int>(std::abs(sy - y))});
        }
    }
    EXPECT_LE(worst, 2);
}

// Taps that make no calibration leave the file as it was, and say why.
TEST(Boardcheck, CalibrationRefusesWrongTaps)
{
    // The crosses in the order the program asks for them: the corners clockwise from the top left,
    // then the centre.
    const int targets[5][2] = {{50, 50}, {749, 50}, {749, 429}, {50, 429}, {400, 240}};
    const struct {
        const char *what;
        // The taps of the second case rise 2 rows for every 5 columns, as from (50, 50) to (300,
        // 150), so they are five different points and still fix no plane. In the third the first
        // two corners are swapped, which puts each tap 699 columns from its cross.
        int taps[5][2];
        std::string why;
    } cases[] = {
        {"five taps at one point",
         {{400, 240}, {400, 240}, {400, 240}, {400, 240}, {400, 240}},
         "two taps at one point"},
        {"all on one line", {{50, 50}, {300, 150}, {550, 250}, {100, 70}, {700, 310}}, "the taps lie on one line"},
        {"the corners taken in the wrong order",
         {{749, 50}, {50, 50}, {749, 429}, {50, 429}, {400, 240}},
         "a tap far from its target"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SimBoard board;
        board.set_panel(parse_panel("single range"));
        const std::string file = board.root().path() + "/pointercal";
        // An earlier calibration at the same path, there to be found unchanged after the refusal.
        write_file(file, "1 0 0 0 1 0 1\n");
        board.start({BOARDCHECK, "--calibrate", file});
        // All five crosses are asked for even when the second tap already repeats the first: the
        // taps are judged together after the last one.
        for (int i = 0; i < 5; ++i) {
            ASSERT_TRUE(board.wait_line("calibrate: touch the cross at " + std::to_string(targets[i][0]) + ", " +
                                        std::to_string(targets[i][1])));
            board.tap(c.taps[i][0], c.taps[i][1]);
        }
        ASSERT_TRUE(board.wait_line("calibrate: " + file + ": not written (" + c.why + ")"));
        EXPECT_EQ(board.exit_status(), 1);
        // The old line must be there to the byte, so a refused calibration may neither empty the
        // file nor write part of a new one.
        EXPECT_EQ(read_file(file), "1 0 0 0 1 0 1\n");
    }
}

}  // namespace
