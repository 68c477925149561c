// Touch panel: calibration, the sample rules of ts_read and the swipe rules
// of get_touch_dir, fed with input event records through the panel's FIFO.
#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "device.h"
#include "device_files.h"
#include "model/sim_root.h"
#include "model/touch.h"
#include "interposer.h"
#include "touch_panel.h"

using boardsim::PanelKind;
using boardsim::PanelProfile;
using boardsim::SimRoot;
using boardsim::TouchAxis;
using boardsim::TouchDevice;

namespace {

struct Ev {
    unsigned short type, code;
    int value;
};

std::vector<Ev> at(int raw_x, int raw_y)
{
    return {{EV_ABS, ABS_X, raw_x}, {EV_ABS, ABS_Y, raw_y}};
}

// Raw values that calibrate exactly to a screen position.
int raw_x_for(int x)
{
    return (x * 1024 + 799) / 800;
}

int raw_y_for(int y)
{
    return 95 + (y * 505 + 479) / 480;
}

std::vector<Ev> at_screen(int x, int y)
{
    return at(raw_x_for(x), raw_y_for(y));
}

const Ev press{EV_KEY, BTN_TOUCH, 1};
const Ev lift{EV_KEY, BTN_TOUCH, 0};
const Ev report{EV_SYN, SYN_REPORT, 0};

std::vector<Ev> join(std::initializer_list<std::vector<Ev>> parts)
{
    std::vector<Ev> out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Writes the events to the panel's queue as the kernel's records.
void write_records(int fd, const std::vector<Ev> &events)
{
    for (const Ev &e : events) {
        input_event rec{};
        rec.type = e.type;
        rec.code = e.code;
        rec.value = e.value;
        ASSERT_EQ(write(fd, &rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
    }
}

struct Sample {
    int x, y, pressed;
    bool operator==(const Sample &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Sample &s)
{
    return os << "(" << s.x << ", " << s.y << ", " << s.pressed << ")";
}

// All samples ts_read delivers now.
std::vector<Sample> all_samples()
{
    std::vector<Sample> out;
    Sample s{};
    while (ts_read(&s.x, &s.y, &s.pressed) == 1)
        out.push_back(s);
    return out;
}

class Touch : public ::testing::Test {
protected:
    void SetUp() override
    {
        root.export_env();
        ASSERT_EQ(ts_open(), 0);
        feed_fd = open(root.host("/dev/input/event0").c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(feed_fd, 0);
    }
    void TearDown() override
    {
        close(feed_fd);
        ts_close();
    }

    void feed(const std::vector<Ev> &events) { write_records(feed_fd, events); }

    std::vector<Sample> samples() { return all_samples(); }

    SimRoot root;
    int feed_fd = -1;
};

TEST(TouchCalibration, RawToScreen)
{
    const struct {
        int raw_x, raw_y, x, y;
    } cases[] = {
        {0, 95, 0, 0},
        {1023, 599, 799, 479},
        {1024, 600, 799, 479},
        {-5, 50, 0, 0},
        {1, 95, 0, 0},
        {512, 348, 400, 240},
        {2, 96, 1, 0},
        // Products beyond 32 bits still clamp to the right edge.
        {3000000, 5000000, 799, 479},
        {INT_MAX, INT_MAX, 799, 479},
        {INT_MIN, INT_MIN, 0, 0},
    };
    for (const auto &c : cases) {
        int x = -1, y = -1;
        ts_raw_to_screen(c.raw_x, c.raw_y, &x, &y);
        EXPECT_EQ(x, c.x) << c.raw_x;
        EXPECT_EQ(y, c.y) << c.raw_y;
    }
}

TEST_F(Touch, NothingPendingLeavesOutputsAlone)
{
    int x = -7, y = -8, pressed = -9;
    EXPECT_EQ(ts_read(&x, &y, &pressed), 0);
    EXPECT_EQ(ts_read(&x, &y, &pressed), 0);
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, -8);
    EXPECT_EQ(pressed, -9);
}

TEST_F(Touch, CoordinatesBeforeTouch)
{
    feed(join({at(512, 348), {press, report}}));
    EXPECT_EQ(samples(), (std::vector<Sample>{{400, 240, 1}, {400, 240, 1}}));
    feed(join({at_screen(10, 20), {report}}));
    EXPECT_EQ(samples(), (std::vector<Sample>{{10, 20, 1}}));
    // The report after the lift and any later one produce nothing.
    feed({lift, report, report});
    EXPECT_EQ(samples(), (std::vector<Sample>{{10, 20, 0}}));
    feed(join({at_screen(30, 40), {report}}));
    EXPECT_TRUE(samples().empty());
}

TEST_F(Touch, TouchBeforeCoordinates)
{
    feed(join({at_screen(100, 200), {report}}));
    EXPECT_TRUE(samples().empty());
    // The press shows the position known so far, the report the new one.
    feed(join({{press}, at_screen(300, 400), {report}}));
    EXPECT_EQ(samples(), (std::vector<Sample>{{100, 200, 1}, {300, 400, 1}}));
    feed(join({{lift}, at_screen(50, 60), {report}}));
    EXPECT_EQ(samples(), (std::vector<Sample>{{300, 400, 0}}));
}

// A panel back before the loss was seen (a bus reset: gone and back within
// a moment) sends the watch made at the loss nothing: the first look after
// it searches anyway, and finds the panel at its new node.
TEST_F(Touch, APanelBackBeforeItsLossWasSeenIsTakenAgain)
{
    root.write_file("/dev/input/event0" BOARDSIM_GONE, "");
    root.set_touch_node(1);
    int x = -1, y = -1, pressed = -1;
    EXPECT_EQ(ts_read(&x, &y, &pressed), 0);  // the loss
    EXPECT_EQ(ts_read(&x, &y, &pressed), 0);  // the look that finds it
    const int fd = open(root.host("/dev/input/event1").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    write_records(fd, join({{press}, at_screen(120, 300), {report}}));
    const auto got = samples();
    close(fd);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().x, 120);
    EXPECT_EQ(got.back().y, 300);
    EXPECT_EQ(got.back().pressed, 1);
}

TEST_F(Touch, OtherEventsAreDropped)
{
    feed({{EV_ABS, ABS_PRESSURE, 200},
          {EV_KEY, BTN_LEFT, 1},
          {EV_MSC, MSC_SCAN, 4},
          {EV_SYN, SYN_CONFIG, 0},
          {EV_ABS, ABS_X, 512},
          {EV_ABS, ABS_Y, 348},
          {EV_KEY, BTN_TOUCH, 5},
          {EV_SYN, SYN_DROPPED, 0},
          {EV_KEY, BTN_TOUCH, 0}});
    EXPECT_EQ(samples(), (std::vector<Sample>{{400, 240, 1}, {400, 240, 0}}));
}

// One swipe from (100, 240), in both orders the drivers use within a batch.
struct SwipeCase {
    int dx, dy;
    SwipeDir dir;
};

std::vector<Ev> swipe(int dx, int dy, bool touch_first)
{
    const auto from = at_screen(100, 240);
    const auto to = at_screen(100 + dx, 240 + dy);
    if (touch_first)
        return join({from, {report, press}, from, {report}, to, {report, lift, report}});
    return join({from, {press, report}, to, {report, lift, report}});
}

TEST_F(Touch, SwipeThresholdAndDominance)
{
    const SwipeCase cases[] = {
        {30, 0, SWIPE_RIGHT},   {29, 29, SWIPE_NONE}, {60, 30, SWIPE_NONE},  {61, 30, SWIPE_RIGHT},
        {-100, 10, SWIPE_LEFT}, {49, -100, SWIPE_UP}, {50, 100, SWIPE_NONE}, {0, 30, SWIPE_DOWN},
        {-30, 0, SWIPE_LEFT},   {0, -31, SWIPE_UP},   {0, 0, SWIPE_NONE},    {-20, 41, SWIPE_DOWN},
    };
    for (bool touch_first : {false, true}) {
        for (const auto &c : cases) {
            feed(swipe(c.dx, c.dy, touch_first));
            EXPECT_EQ(get_touch_dir(), c.dir) << c.dx << "," << c.dy << (touch_first ? " touch first" : "");
            // Only the report after the lift is left.
            EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
            EXPECT_TRUE(samples().empty());
        }
    }
}

TEST_F(Touch, LiftWithoutPressIsNoSwipe)
{
    feed(join({at_screen(500, 100), {lift, report}}));
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
}

TEST_F(Touch, PressNowLiftLaterAndNextSwipeStaysQueued)
{
    feed(join({at_screen(100, 240), {press, report}, at_screen(300, 240), {report}}));
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
    feed(join({{lift, report}, swipe(0, -100, false)}));
    EXPECT_EQ(get_touch_dir(), SWIPE_RIGHT);
    EXPECT_EQ(get_touch_dir(), SWIPE_UP);
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
}

TEST_F(Touch, ReadersShareEventsButNotState)
{
    // ts_read takes the press, so get_touch_dir sees a lift without a start.
    feed(join({at_screen(100, 240), {press}}));
    int x = 0, y = 0, pressed = 0;
    ASSERT_EQ(ts_read(&x, &y, &pressed), 1);
    feed(join({at_screen(400, 240), {report, lift, report}}));
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
    // ts_read missed the lift: still down, so the leftover report and the
    // next one are samples, at the position get_touch_dir read last.
    feed({report, lift});
    EXPECT_EQ(samples(), (std::vector<Sample>{{400, 240, 1}, {400, 240, 1}, {400, 240, 0}}));
}

// The panel sends a coordinate only when it changes, so the position is the
// device's, whichever reader took the events that moved it.
TEST_F(Touch, ReadersCarryOnFromEachOthersPosition)
{
    feed(join({at_screen(600, 100), {press, report}, at_screen(200, 100), {report, lift, report}}));
    EXPECT_EQ(get_touch_dir(), SWIPE_LEFT);
    // A tap further down the same column: only its row comes.
    feed({{EV_ABS, ABS_Y, raw_y_for(300)}, press, report, lift, report});
    EXPECT_EQ(samples(), (std::vector<Sample>{{200, 300, 1}, {200, 300, 1}, {200, 300, 0}}));
    // And back: a swipe up that column starts where ts_read left the finger.
    feed({press, report, {EV_ABS, ABS_Y, raw_y_for(100)}, report, lift, report});
    EXPECT_EQ(get_touch_dir(), SWIPE_UP);
}

// A panel moved before the program opened it: the first touch in the same
// column or row still carries no coordinate, so the position comes from the
// device at open.
TEST_F(Touch, OpenStartsFromTheDevicesPosition)
{
    ts_close();
    root.set_touch_position(raw_x_for(300), raw_y_for(200));
    ASSERT_EQ(ts_open(), 0);
    feed({press, report});
    EXPECT_EQ(samples(), (std::vector<Sample>{{300, 200, 1}, {300, 200, 1}}));
    feed({{EV_ABS, ABS_Y, raw_y_for(400)}, report, lift, report});
    EXPECT_EQ(samples(), (std::vector<Sample>{{300, 400, 1}, {300, 400, 0}}));
}

TEST_F(Touch, ClosedDeviceDeliversNothing)
{
    feed(swipe(100, 0, false));
    EXPECT_EQ(ts_close(), 0);
    EXPECT_EQ(ts_close(), -1);
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
    int x = 1, y = 2, pressed = 3;
    EXPECT_EQ(ts_read(&x, &y, &pressed), 0);
    EXPECT_EQ(x, 1);
}

TEST(TouchOpen, MissingPanelIsReported)
{
    SimRoot root;
    root.export_env();
    root.remove("/dev/input/event0");
    const auto [result, err] = with_stderr(ts_open);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "open /dev/input/event0: No such file or directory\n");
    EXPECT_EQ(get_touch_dir(), SWIPE_NONE);
}

// The panel is asked what it is at open; a device that is no touch panel, or
// a panel whose range the calibration (x 0 to 1024, y 95 to 600) does not
// fit, is named in one line on standard error, and the program goes on
// with it.
TEST(TouchOpen, DeviceThatIsNotThePanelIsNamed)
{
    const std::string path = "ts_open: /dev/input/event0 is ";
    const std::string calibrated = ": touches are calibrated for X 0 to 1024, Y 95 to 600\n";
    const struct {
        TouchDevice device;
        std::string out;
    } cases[] = {
        {{}, ""},
        {{"panel", TouchAxis{0, 1024}, TouchAxis{95, 600}}, ""},
        // Short of the window by less than a sixteenth of the screen.
        {{"panel", TouchAxis{0, 960}, TouchAxis{125, 570}}, ""},
        {{"gpio-keys", std::nullopt, std::nullopt}, path + "\"gpio-keys\" with no X/Y axes: not a touch panel?\n"},
        {{"wheel", TouchAxis{}, std::nullopt}, path + "\"wheel\" with no Y axis: not a touch panel?\n"},
        // A 12-bit controller: most of the glass would land on the edges.
        {{"ADS", TouchAxis{0, 4095}, TouchAxis{0, 4095}}, path + "\"ADS\" with X 0 to 4095, Y 0 to 4095" + calibrated},
        // Four times the calibrated range on one axis only: each axis is checked.
        {{"wide X", TouchAxis{0, 4095}, TouchAxis{95, 600}},
         path + "\"wide X\" with X 0 to 4095, Y 95 to 600" + calibrated},
        {{"wide Y", TouchAxis{0, 1024}, TouchAxis{95, 2115}},
         path + "\"wide Y\" with X 0 to 1024, Y 95 to 2115" + calibrated},
        // A panel in screen pixels: the right and bottom of the screen out of reach.
        {{"px", TouchAxis{0, 799}, TouchAxis{0, 479}}, path + "\"px\" with X 0 to 799, Y 0 to 479" + calibrated},
        {{"top", TouchAxis{0, 1023}, TouchAxis{200, 1023}},
         path + "\"top\" with X 0 to 1023, Y 200 to 1023" + calibrated},
        // Axis bits but no range: nothing to judge the calibration by.
        {{"", TouchAxis{0, 0}, TouchAxis{0, 0}}, ""},
        // The name is printed with its control characters escaped.
        {{"evil\npanel", TouchAxis{0, 4095}, TouchAxis{0, 4095}},
         path + "\"evil\\npanel\" with X 0 to 4095, Y 0 to 4095" + calibrated},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.device.name);
        SimRoot root;
        root.export_env();
        root.set_touch_device(c.device);
        root.set_touch_position(raw_x_for(300), raw_y_for(200));
        testing::internal::CaptureStderr();
        const int result = ts_open();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.out);
        EXPECT_EQ(result, 0);
        // As before: the touch goes on from the position the device reports.
        const int feed_fd = open(root.host("/dev/input/event0").c_str(), O_RDWR | O_NONBLOCK);
        input_event rec{};
        rec.type = EV_KEY;
        rec.code = BTN_TOUCH;
        rec.value = 1;
        ASSERT_EQ(write(feed_fd, &rec, sizeof rec), static_cast<ssize_t>(sizeof rec));
        close(feed_fd);
        Sample s{};
        EXPECT_EQ(ts_read(&s.x, &s.y, &s.pressed), 1);
        if (c.device.x && c.device.y) {
            EXPECT_EQ(s, (Sample{300, 200, 1}));
        }
        ts_close();
    }
}

// ---- panels of other kinds --------------------------------------------------

// Multi-touch records: a slot, a tracking id, the first finger's or another's
// position in screen terms, the end of a protocol A contact.
Ev slot(int n)
{
    return {EV_ABS, ABS_MT_SLOT, n};
}
Ev id(int n)
{
    return {EV_ABS, ABS_MT_TRACKING_ID, n};
}
std::vector<Ev> mt_at(int x, int y)
{
    return {{EV_ABS, ABS_MT_POSITION_X, raw_x_for(x)}, {EV_ABS, ABS_MT_POSITION_Y, raw_y_for(y)}};
}
const Ev mt_end{EV_SYN, SYN_MT_REPORT, 0};

// The panel of the profile on the root: its node (event0 a power button
// when it is another) and the files that say its kind.
void lay_out_panel(SimRoot &root, const PanelProfile &panel)
{
    if (panel.node != 0) {
        root.set_touch_node(panel.node);
        root.add_power_button();
    }
    for (const auto &[suffix, text] : boardsim::panel_files(panel))
        std::ofstream(root.touch_file(suffix)) << text;
}

// The samples ts_read makes of these events in the panel's queue.
std::vector<Sample> samples_of(const SimRoot &root, const std::vector<Ev> &events)
{
    const int feed_fd = open(root.touch_file().c_str(), O_RDWR | O_NONBLOCK);
    write_records(feed_fd, events);
    close(feed_fd);
    return all_samples();
}

// Each kind's stream gives the samples of the same touch on the board's own
// panel: one a report while down, the lift as one sample, and a second
// finger never moving the first one's sample.
TEST(TouchKinds, StreamsGiveTheSingleTouchSamples)
{
    const struct {
        const char *what;
        PanelKind kind;
        std::vector<Ev> events;
        std::vector<Sample> samples;
    } cases[] = {
        {"protocol B: press, move, lift",
         PanelKind::mt_b,
         join({{slot(0), id(7)}, mt_at(100, 200), {report}, mt_at(120, 210), {report, id(-1), report}}),
         {{100, 200, 1}, {100, 200, 1}, {120, 210, 1}, {120, 210, 0}}},
        {"protocol B: a second finger moves nothing and its lift is no lift",
         PanelKind::mt_b,
         join({{slot(0), id(7)},
               mt_at(100, 200),
               {report, slot(1), id(8)},
               mt_at(600, 400),
               {report},
               mt_at(650, 420),
               {report, id(-1), report}}),
         {{100, 200, 1}, {100, 200, 1}, {100, 200, 1}, {100, 200, 1}, {100, 200, 1}}},
        {"protocol B: the first finger lifts while the second stays; the slot is reused",
         PanelKind::mt_b,
         join({{slot(0), id(7)},
               mt_at(100, 200),
               {report, slot(1), id(8)},
               mt_at(600, 400),
               {report, slot(0), id(-1), report, slot(1)},
               mt_at(610, 400),
               {report, slot(0), id(9)},
               mt_at(300, 300),
               {report}}),
         {{100, 200, 1}, {100, 200, 1}, {100, 200, 1}, {100, 200, 0}, {300, 300, 1}, {300, 300, 1}}},
        {"protocol B: a lift of a touch this reader never saw begin",
         PanelKind::mt_b,
         {slot(0), id(-1), report, report},
         {{0, 0, 0}}},
        {"protocol A: the first contact of each report, an empty report lifts",
         PanelKind::mt_a,
         join({mt_at(100, 200),
               {mt_end},
               mt_at(600, 400),
               {mt_end, report},
               mt_at(110, 200),
               {mt_end},
               mt_at(600, 400),
               {mt_end, report, mt_end, report, report}}),
         {{100, 200, 1}, {100, 200, 1}, {110, 200, 1}, {110, 200, 0}}},
        {"mouse-like: BTN_LEFT is the contact",
         PanelKind::mouse,
         join({at_screen(100, 200), {{EV_KEY, BTN_LEFT, 1}, report, {EV_KEY, BTN_LEFT, 0}, report}}),
         {{100, 200, 1}, {100, 200, 1}, {100, 200, 0}}},
        {"pressure alone: a report without BTN_TOUCH",
         PanelKind::pressure,
         join({at_screen(100, 200),
               {{EV_ABS, ABS_PRESSURE, 90}, report},
               at_screen(130, 200),
               {report, {EV_ABS, ABS_PRESSURE, 0}, report, report}}),
         {{100, 200, 1}, {100, 200, 1}, {130, 200, 1}, {130, 200, 0}}},
        {"a panel without BTN_TOUCH ignores a stray one",
         PanelKind::mt_b,
         join({{slot(0), id(7)}, mt_at(100, 200), {report, {EV_KEY, BTN_TOUCH, 0}, report}}),
         {{100, 200, 1}, {100, 200, 1}, {100, 200, 1}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        SimRoot root;
        root.export_env();
        lay_out_panel(root, PanelProfile{c.kind});
        ASSERT_EQ(ts_open(), 0);
        EXPECT_EQ(samples_of(root, c.events), c.samples);
        ts_close();
    }
}

// A pointercal file as tslib writes it: seven numbers, with
// x = (a2 + a0 x + a1 y) / a6 and y = (a5 + a3 x + a4 y) / a6, the screen
// size it was made for and, from newer ts_calibrate, the turn its crosses
// were drawn at; and what makes one unusable.
TEST(TouchCalibration, PointercalFiles)
{
    const struct {
        const char *text;
        const char *why;  // null: read
        int raw_x, raw_y, x, y;  // a point it maps
    } cases[] = {
        // The form of tslib's documented example: scale, shear, offset.
        {"5536 -17 -1296976 -22 -3584 13584568 65536\n", nullptr, 2000, 2000, 148, 97},
        {"12800 0 0 0 -7680 31449600 65536 800 480\n", nullptr, 2048, 4095, 400, 0},
        // Made for a screen twice the size: scaled down to this one.
        {"65536 0 0 0 65536 0 65536 1600 960", nullptr, 800, 480, 400, 240},
        // A panel maker's published default: seven numbers alone, the axes
        // exchanged and one mirrored (a small screen on its side).
        {"320 65536 0 -65536 0 15728640 65536\n", nullptr, 100, 200, 200, 140},
        // Newer ts_calibrate's tenth number: the crosses drawn unturned.
        {"12800 0 0 0 -7680 31449600 65536 800 480 0\n", nullptr, 2048, 4095, 400, 0},
        {"12800 0 0 0 -7680 31449600 65536 800 480 1\n",
         "made for a screen ts_calibrate turned (-r); calibrate it again unturned", 0, 0, 0, 0},
        {"1 0 0 0 1 0", "not seven numbers, as tslib's pointercal holds", 0, 0, 0, 0},
        {"1 0 0 0 1 0 0", "its divider is 0", 0, 0, 0, 0},
        {"1 0 0 0 1 0 1 800", "its screen size is not two positive numbers", 0, 0, 0, 0},
        {"1 0 0 0 1 0 1 800 480 0 7", "more than the ten numbers of a pointercal", 0, 0, 0, 0},
        {"1 0 0 0 1 0 1 size", "a word that is not a number", 0, 0, 0, 0},
        {"1 0 0 0 1 zero 1", "not seven numbers, as tslib's pointercal holds", 0, 0, 0, 0},
        {"1 0 0 0 1 0 99999999999", "a number out of range", 0, 0, 0, 0},
        {"", "not seven numbers, as tslib's pointercal holds", 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        SimRoot root;
        const std::string path = root.path() + "/pointercal";
        std::ofstream(path) << c.text;
        TsPointercal cal;
        const char *why = ts_read_pointercal(path.c_str(), &cal);
        if (c.why != nullptr) {
            EXPECT_STREQ(why, c.why);
            continue;
        }
        ASSERT_EQ(why, nullptr);
        int64_t x = 0, y = 0;
        cal.apply(c.raw_x, c.raw_y, &x, &y);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

// The fit from five taps at the middles of their targets' pixels: the
// mapping truncates, so it must put the middle of every pixel, not only the
// targets', on that pixel and not at times on the one before.
TEST(TouchCalibration, FitPutsEveryPixelsMiddleOnIt)
{
    // 5 raw units a pixel across, 7 down and Y inverted: pixel (x, y) spans
    // raw 5x to 5x + 4 and 4000 - 7y down to 3994 - 7y.
    const auto middle = [](int x, int y) { return std::pair{5 * x + 2, 4000 - (7 * y + 3)}; };
    const int screen[5][2] = {{50, 50}, {749, 50}, {749, 429}, {50, 429}, {400, 240}};
    int raw[5][2];
    for (int i = 0; i < 5; ++i)
        std::tie(raw[i][0], raw[i][1]) = middle(screen[i][0], screen[i][1]);
    TsPointercal cal;
    ASSERT_EQ(ts_fit_pointercal(screen, raw, &cal), nullptr);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 800; ++x) {
            const auto [rx, ry] = middle(x, y);
            int64_t sx = 0, sy = 0;
            cal.apply(rx, ry, &sx, &sy);
            ASSERT_EQ(std::pair(sx, sy), std::pair(int64_t{x}, int64_t{y})) << ts_pointercal_text(cal);
        }
    }
}

// The display turned on the panel: a touch on the panel lands on the point
// of the screen drawn under it.
TEST(TouchCalibration, RotationTurnsPanelPointsBack)
{
    const struct {
        int rotation, px, py, x, y;
    } cases[] = {
        {0, 10, 20, 10, 20},
        {180, 0, 0, 799, 479},
        {180, 799, 479, 0, 0},
        // Turned clockwise: the screen's top-left corner is at the panel's
        // top-right, its bottom-right at the panel's bottom-left.
        {90, 799, 0, 0, 0},
        {90, 0, 479, 799, 479},
        {90, 400, 240, 400, 239},
        {270, 0, 479, 0, 0},
        {270, 799, 0, 799, 479},
    };
    for (const auto &c : cases) {
        int x = c.px, y = c.py;
        ts_rotate_point(c.rotation, &x, &y);
        EXPECT_EQ(x, c.x) << c.rotation << ": " << c.px << "," << c.py;
        EXPECT_EQ(y, c.y) << c.rotation << ": " << c.px << "," << c.py;
    }
}

// The panel is found beyond event0 when event0 is another device, and named
// in one line on standard error; event0 as the panel is not named.
TEST(TouchOpen, PanelAtAnotherNodeIsFoundAndNamed)
{
    const auto single_tap = join({at_screen(100, 200), {press, report, lift, report}});
    const auto mt_tap = join({{slot(0), id(3)}, mt_at(100, 200), {report, id(-1), report}});
    const struct {
        const char *panel;
        std::string err;
        std::vector<Ev> tap;
    } cases[] = {
        {"single", "", single_tap},
        {"single node 1",
         "ts_open: the touch panel is /dev/input/event1, \"boardsim touch panel\" (the first with absolute X and Y)\n",
         single_tap},
        {"mt-b node 2",
         "ts_open: the touch panel is /dev/input/event2, \"boardsim MT-B panel\" (the first with INPUT_PROP_DIRECT)\n",
         mt_tap},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.panel);
        SimRoot root;
        root.export_env();
        const PanelProfile panel = boardsim::parse_panel(c.panel);
        lay_out_panel(root, panel);
        testing::internal::CaptureStderr();
        ASSERT_EQ(ts_open(), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        // And it is the panel that is read.
        EXPECT_EQ(samples_of(root, c.tap), (std::vector<Sample>{{100, 200, 1}, {100, 200, 1}, {100, 200, 0}}));
        ts_close();
    }
}

}  // namespace
