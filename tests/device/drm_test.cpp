// The DRM/KMS output against the simulated card: the connector and mode it
// takes, every failure's line, the pixels a put lands and the card requests
// it makes (dirty clips, flips, master), and what close leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "device.h"
#include "drm_display.h"
#include "model/sim_root.h"

using boardsim::DrmCard;
using boardsim::DrmCardConnector;
using boardsim::DrmShown;
using boardsim::SimRoot;

namespace {

// A board with the card and no framebuffer device.
struct CardBoard {
    explicit CardBoard(const DrmCard &card)
    {
        root.set_drm_card(card, true);
        root.export_env();
    }
    // Opens the display on the card, its records so far passed over.
    bool open(DrmDisplay &d)
    {
        const bool opened = drm_open(d);
        new_records();
        return opened;
    }
    // The records made since the last call.
    std::vector<std::string> new_records()
    {
        const std::vector<std::string> all = root.drm_records();
        std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen, all.size())), all.end());
        seen = all.size();
        return out;
    }
    SimRoot root;
    size_t seen = 0;
};

DrmCard without_flips(bool dirtyfb)
{
    DrmCard card;
    card.page_flip = false;
    card.dirtyfb = dirtyfb;
    return card;
}

DrmCard card_with(std::vector<DrmCardConnector> connectors)
{
    DrmCard card;
    card.connectors = std::move(connectors);
    return card;
}

// The programs' screen, drawn in every pixel's own colour, so a pixel
// copied to the wrong place shows.
struct Screen {
    explicit Screen(bool drawn = true) : pixels(800 * 480)
    {
        if (drawn)
            draw({0, 0, 800, 480});
    }
    void draw(const DrmRect &r)
    {
        for (int y = r.y; y < r.y + r.h; ++y)
            for (int x = r.x; x < r.x + r.w; ++x)
                pixels[static_cast<size_t>(y) * 800 + static_cast<size_t>(x)] =
                    static_cast<uint32_t>(0x010101 + y * 800 + x);
    }
    DrmSource source() const { return {pixels.data(), 800, 480, 800 * 4}; }
    uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * 800 + static_cast<size_t>(x)]; }
    std::vector<uint32_t> pixels;
};

bool inside(const DrmRect &r, int x, int y)
{
    return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
}

// Every pixel of the shown buffer: the screen's inside the rectangles, black
// elsewhere (also past the 800x480 screen on a larger mode).
void expect_shown(const DrmShown &shown, const Screen &screen, const std::vector<DrmRect> &put)
{
    long wrong = 0;
    for (unsigned y = 0; y < shown.height; ++y)
        for (unsigned x = 0; x < shown.width; ++x) {
            const bool in = std::any_of(put.begin(), put.end(), [&](const DrmRect &r) {
                return inside(r, static_cast<int>(x), static_cast<int>(y));
            });
            const uint32_t want = in && x < 800 && y < 480 ? screen.at(static_cast<int>(x), static_cast<int>(y)) : 0;
            wrong += shown.at(x, y) != want;
        }
    EXPECT_EQ(wrong, 0) << "pixels wrong on framebuffer " << shown.fb;
}

const std::string kCard = "/dev/dri/card0: ";

TEST(DrmDisplay, TakesTheFirstConnectedConnectorAndAModeThatHoldsTheScreen)
{
    const struct {
        const char *name;
        std::vector<DrmCardConnector> connectors;
        int width, height;
        unsigned connector;  // the simulated card's id of the one taken
    } cases[] = {
        {"preferred fits", {{"Virtual-1", "connected", {"1024x768", "800x480*"}}}, 800, 480, 41},
        {"preferred too small: the smallest that fits",
         {{"DPI-1", "connected", {"640x480*", "1280x720", "1024x600", "320x240"}}},
         1024,
         600,
         41},
        {"no preferred mode", {{"DPI-1", "connected", {"1280x720", "800x600"}}}, 800, 600, 41},
        {"disconnected first connector",
         {{"HDMI-A-1", "disconnected", {"1920x1080*"}}, {"Virtual-1", "connected", {"800x480*"}}},
         800,
         480,
         42},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CardBoard board(card_with(c.connectors));
        DrmDisplay d;
        ASSERT_TRUE(drm_open(d));
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, c.height);
        const std::vector<std::string> records = board.new_records();
        const std::string mode = std::to_string(c.width) + "x" + std::to_string(c.height);
        // The card's rows are aligned to 256 bytes, its buffers to pages.
        const int pitch = (c.width * 4 + 255) / 256 * 256;
        const int second = 4096 + (pitch * c.height + 4095) / 4096 * 4096;
        EXPECT_EQ(records,
                  (std::vector<std::string>{
                      "dumb 1 " + mode + " pitch " + std::to_string(pitch) + " offset 4096",
                      "addfb 61 dumb 1",
                      "dumb 2 " + mode + " pitch " + std::to_string(pitch) + " offset " + std::to_string(second),
                      "addfb 62 dumb 2",
                      "setcrtc 61 " + mode + " connector " + std::to_string(c.connector),
                  }));
        // Both buffers are mapped where the card put them: a write shows.
        ASSERT_NE(d.buffers[0].map, nullptr);
        ASSERT_NE(d.buffers[1].map, nullptr);
        d.buffers[0].map[4 * 3] = 0x7f;
        EXPECT_EQ(board.root.drm_shown().at(3, 0), 0x7fu);
        drm_close(d);
    }
}

// The preferred mode when it holds the screen, else the smallest that does;
// turned on the panel, the screen needs a mode that is 480 wide and 800 high.
TEST(DrmDisplay, ChoosesAModeThatHoldsTheScreenAsItIsTurned)
{
    const std::vector<DrmMode> landscape = {{640, 480, 60, true}, {1280, 720, 60}, {800, 600, 60}};
    const std::vector<DrmMode> portrait = {{480, 800, 60, true}, {800, 480, 60}};
    const struct {
        const std::vector<DrmMode> &modes;
        int rotation;
        int chosen;
    } cases[] = {
        {landscape, 0, 2}, {landscape, 180, 2}, {landscape, 90, -1},
        {portrait, 0, 1},  {portrait, 90, 0},   {portrait, 270, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(drm_choose_mode(c.modes, c.rotation), c.chosen) << "rotation " << c.rotation;
}

TEST(DrmDisplay, AFailureSaysWhatFailedAndLeavesNothingBehind)
{
    const struct {
        const char *name;
        bool card;
        DrmCard desc;
        std::string line;
    } cases[] = {
        {"no card", false, {}, "No such file or directory"},
        {"no connected connector", true,
         card_with({{"HDMI-A-1", "disconnected", {"1920x1080*"}}, {"Virtual-1", "unknown", {"800x480*"}}}),
         "no connected connector"},
        {"no connector at all", true, card_with({}), "no connected connector"},
        {"no mode that holds the screen", true, card_with({{"DPI-1", "connected", {"640x480*", "800x400", "480x800"}}}),
         "no mode of at least 800x480 on DPI-1"},
        {"a connector without modes", true, card_with({{"Virtual-1", "connected", {}}}),
         "no mode of at least 800x480 on Virtual-1"},
        {"no dumb buffers", true,
         [] {
             DrmCard c;
             c.dumb = false;
             return c;
         }(),
         "DRM_IOCTL_MODE_CREATE_DUMB failed (Function not implemented)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SimRoot root;
        root.remove("/dev/fb0");
        if (c.card)
            root.set_drm_card(c.desc);
        root.export_env();
        DrmDisplay d;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(drm_open(d));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), kCard + c.line + "\n");
        EXPECT_EQ(d.fd, -1);
        EXPECT_EQ(root.drm_records(), std::vector<std::string>{});
    }
}

TEST(DrmDisplay, WithoutFlipsAPutWritesTheRectangleAndSendsItsClip)
{
    CardBoard board(without_flips(true));
    DrmDisplay d;
    ASSERT_TRUE(board.open(d));
    const Screen screen;
    const DrmRect first{10, 20, 30, 5};
    drm_put(d, screen.source(), first);
    // The refused flip: the buffer that was drawn is shown from then on.
    EXPECT_EQ(board.new_records(),
              (std::vector<std::string>{"setcrtc 62 800x480 connector 41", "dirty 62 10 20 40 25"}));
    expect_shown(board.root.drm_shown(), screen, {first});

    // Cut to the screen, drawn into the shown buffer, one clip each.
    const DrmRect second{790, 470, 40, 40};
    drm_put(d, screen.source(), second);
    EXPECT_EQ(board.new_records(), std::vector<std::string>{"dirty 62 790 470 800 480"});
    expect_shown(board.root.drm_shown(), screen, {first, second});
    drm_put(d, screen.source(), {-5, 900, 10, 10});
    EXPECT_EQ(board.new_records(), std::vector<std::string>{});
    drm_close(d);
}

TEST(DrmDisplay, ADriverWithoutDirtyIsAskedOnce)
{
    CardBoard board(without_flips(false));
    DrmDisplay d;
    ASSERT_TRUE(board.open(d));
    const Screen screen;
    drm_put(d, screen.source(), {0, 0, 8, 8});
    drm_put(d, screen.source(), {8, 8, 8, 8});
    EXPECT_EQ(board.new_records(), (std::vector<std::string>{"setcrtc 62 800x480 connector 41", "dirty 62 refused"}));
    expect_shown(board.root.drm_shown(), screen, {{0, 0, 8, 8}, {8, 8, 8, 8}});
    drm_close(d);
}

TEST(DrmDisplay, WithFlipsEachPutIsDrawnBehindAndBothBuffersKeepInStep)
{
    CardBoard board(DrmCard{});
    DrmDisplay d;
    ASSERT_TRUE(board.open(d));
    // Drawn a rectangle at a time, as the programs draw.
    Screen screen(false);
    const std::vector<DrmRect> puts = {{0, 0, 100, 10}, {300, 200, 50, 50}, {700, 400, 100, 80}, {20, 5, 10, 300}};
    std::vector<DrmRect> done;
    for (size_t i = 0; i < puts.size(); ++i) {
        SCOPED_TRACE(i);
        screen.draw(puts[i]);
        drm_put(d, screen.source(), puts[i]);
        done.push_back(puts[i]);
        // No DIRTYFB: the flip shows the buffer.
        EXPECT_EQ(board.new_records(), std::vector<std::string>{"flip " + std::to_string(i % 2 == 0 ? 62 : 61)});
        // The buffer flipped to has every put so far, also those drawn into
        // the other one.
        expect_shown(board.root.drm_shown(), screen, done);
    }
    drm_close(d);
}

TEST(DrmDisplay, GivesTheDisplayUpAndPutsTheWholeScreenBackWhenItReturns)
{
    for (const bool flips : {true, false}) {
        SCOPED_TRACE(flips ? "with flips" : "without flips");
        DrmCard card;
        card.page_flip = flips;
        CardBoard board(card);
        DrmDisplay d;
        ASSERT_TRUE(drm_open(d));
        const Screen screen;
        drm_put(d, screen.source(), {0, 0, 10, 10});
        board.new_records();
        drm_release(d);
        EXPECT_EQ(board.new_records(), std::vector<std::string>{"dropmaster"});
        // Nothing is asked of the card while another program has it.
        const DrmShown before = board.root.drm_shown();
        drm_put(d, screen.source(), {100, 100, 10, 10});
        EXPECT_EQ(board.new_records(), std::vector<std::string>{});
        EXPECT_EQ(board.root.drm_shown().pixels, before.pixels);

        ASSERT_TRUE(drm_retake(d, screen.source()));
        const std::string front = std::to_string(board.root.drm_shown().fb);
        std::vector<std::string> expected = {"setmaster", "setcrtc " + front + " 800x480 connector 41"};
        if (!flips)
            expected.push_back("dirty " + front + " 0 0 800 480");
        EXPECT_EQ(board.new_records(), expected);
        expect_shown(board.root.drm_shown(), screen, {{0, 0, 800, 480}});
        // Both buffers hold the whole screen: the next flip shows it all too.
        drm_put(d, screen.source(), {5, 5, 1, 1});
        expect_shown(board.root.drm_shown(), screen, {{0, 0, 800, 480}});
        drm_close(d);
    }
}

TEST(DrmDisplay, ALargerModeShowsTheScreenAtTheTopLeft)
{
    CardBoard board(card_with({{"HDMI-A-1", "connected", {"1024x768*"}}}));
    DrmDisplay d;
    ASSERT_TRUE(drm_open(d));
    const Screen screen;
    drm_put(d, screen.source(), {0, 0, 800, 480});
    const DrmShown shown = board.root.drm_shown();
    EXPECT_EQ(shown.width, 1024u);
    EXPECT_EQ(shown.height, 768u);
    expect_shown(shown, screen, {{0, 0, 800, 480}});
    drm_close(d);
}

TEST(DrmDisplay, CloseFreesEverythingAndShowsWhatWasThereBefore)
{
    DrmCard card;
    card.shown = 7;  // the console's
    CardBoard board(card);
    DrmDisplay d;
    ASSERT_TRUE(board.open(d));
    drm_close(d);
    EXPECT_EQ(board.new_records(), (std::vector<std::string>{"setcrtc 7 800x480 connector 41", "rmfb 61", "destroy 1",
                                                             "rmfb 62", "destroy 2"}));
    EXPECT_EQ(d.fd, -1);
}

}  // namespace

// ---- the programs' screen on a card (fb_open on a board without /dev/fb0) ----

namespace {

// Opens the programs' screen on a board with only the card.
struct ScreenOnCard : CardBoard {
    explicit ScreenOnCard(const DrmCard &card) : CardBoard(card) { opened = fb_open() == 0; }
    ~ScreenOnCard() { fb_close(); }
    bool opened = false;
};

}  // namespace

// The screen takes the card's mode, as on a larger framebuffer: what is
// drawn lies at the top left and the rest stays black.
TEST(DrmScreen, DrawingShowsOnTheCardAtTheModesSize)
{
    const struct {
        const char *mode;
        int w, h;
    } cases[] = {{"800x480*", 800, 480}, {"1024x600*", 1024, 600}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        ScreenOnCard board(card_with({{"HDMI-A-1", "connected", {c.mode}}}));
        ASSERT_TRUE(board.opened);
        EXPECT_EQ(fb_get_w(), c.w);
        EXPECT_EQ(fb_get_h(), c.h);
        fb_fill(0, 0, 800, 480, 0x203040);
        fb_put(799, 479, 0xFF0000);
        const DrmShown shown = board.root.drm_shown();
        ASSERT_EQ(shown.width, static_cast<unsigned>(c.w));
        EXPECT_EQ(shown.at(0, 0), 0x203040u);
        EXPECT_EQ(shown.at(799, 479), 0xFF0000u);
        EXPECT_EQ(shown.at(shown.width - 1, 0), c.w > 800 ? 0u : 0x203040u);
        EXPECT_EQ(shown.at(0, shown.height - 1), c.h > 480 ? 0u : 0x203040u);
    }
}

// Lent to the game, the screen asks nothing of the card and draws nothing;
// taken back, the card shows the cleared screen.
TEST(DrmScreen, LentToTheGameNothingIsPutUntilTheReset)
{
    ScreenOnCard board{DrmCard{}};
    ASSERT_TRUE(board.opened);
    fb_fill(0, 0, 800, 480, 0x203040);
    board.new_records();
    fb_lend();
    EXPECT_EQ(board.new_records(), std::vector<std::string>{"dropmaster"});
    fb_fill(0, 0, 800, 480, 0xFFFFFF);
    fb_clear();
    EXPECT_EQ(board.new_records(), std::vector<std::string>{});
    EXPECT_EQ(board.root.drm_shown().at(5, 5), 0x203040u);
    fb_reset();
    const std::vector<std::string> back = board.new_records();
    ASSERT_FALSE(back.empty());
    EXPECT_EQ(back.front(), "setmaster");
    const DrmShown shown = board.root.drm_shown();
    EXPECT_EQ(std::count(shown.pixels.begin(), shown.pixels.end(), 0u), static_cast<long>(shown.pixels.size()));
    fb_fill(10, 10, 1, 1, 0xFFFFFF);
    EXPECT_EQ(board.root.drm_shown().at(10, 10), 0xFFFFFFu);
}
