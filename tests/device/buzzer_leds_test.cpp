// Buzzer and LEDs: the exact bytes written to their attributes, the LED
// numbering, missing attributes, and the length of a note.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "device.h"
#include "device_files.h"
#include "model/outputs.h"
#include "model/sim_root.h"

using boardsim::SimRoot;

namespace {

const std::string beep_path = "/sys/kernel/tarn_ctrl/beep";
// The explicit length 4 keeps the zero bytes: built from the bare literal, the string would stop
// at the first zero and hold one byte.
const std::string on_word("\x01\0\0\0", 4);
const std::string off_word(4, '\0');

std::string led_path(int n)
{
    return "/sys/class/leds/led" + std::to_string(n) + "/brightness";
}

class BuzzerLeds : public ::testing::Test {
protected:
    void SetUp() override { root.export_env(); }
    // Runs while root still exists, and also after tests that have already closed a device
    // themselves, so both close functions have to bear a second call.
    void TearDown() override
    {
        led_close();
        beep_close();
    }

    // A failed ASSERT here returns from this helper only; the calling test carries on.
    void open_all()
    {
        ASSERT_EQ(beep_open(), 0);
        ASSERT_EQ(led_open(), 0);
    }
    std::string beep_file() const { return read_file(root.host(beep_path)); }
    // The five LED attributes side by side, e.g. "10000".
    std::string leds() const
    {
        std::string out;
        for (int n = 1; n <= 5; ++n) {
            const std::string bytes = read_file(root.host(led_path(n)));
            // An attribute that is missing or not exactly one byte long becomes "?", so the result
            // keeps five characters and position n-1 is LED n.
            out += bytes.size() == 1 ? bytes : "?";
        }
        return out;
    }

    SimRoot root;
};

TEST_F(BuzzerLeds, BuzzerWritesOneWordAtStart)
{
    open_all();
    beep_on();
    EXPECT_EQ(beep_file(), on_word);
    beep_off();
    EXPECT_EQ(beep_file(), off_word);
    // The pitch leaves no trace in the attribute: 880 gives the same word as beep_on.
    beep_freq(880);
    EXPECT_EQ(beep_file(), on_word);
    beep_close();
    EXPECT_EQ(beep_file(), off_word);
    // After the close a further beep_on must leave the off word in place.
    beep_on();
    EXPECT_EQ(beep_file(), off_word);
}

TEST_F(BuzzerLeds, LedNumbers)
{
    open_all();
    const struct {
        int n;
        // 1 to 5 pick one LED, while 0, 6 and -1 address all five. The led_off with the same
        // number brings back "00000", so each case starts from dark.
        const char *after_on;
    } cases[] = {{1, "10000"}, {3, "00100"}, {5, "00001"}, {0, "11111"}, {6, "11111"}, {-1, "11111"}};
    for (const auto &c : cases) {
        led_on(c.n);
        EXPECT_EQ(leds(), c.after_on) << "led_on(" << c.n << ")";
        led_off(c.n);
        EXPECT_EQ(leds(), "00000") << "led_off(" << c.n << ")";
    }
}

TEST_F(BuzzerLeds, LedCloseLeavesStateAndLaterCallsDoNothing)
{
    open_all();
    led_on(2);
    led_close();
    EXPECT_EQ(leds(), "01000");
    // With the LEDs still open, 0 would turn all five off; the unchanged "01000" shows the call
    // did nothing.
    led_off(0);
    EXPECT_EQ(leds(), "01000");
}

TEST_F(BuzzerLeds, MissingLedIsReportedAndSkipped)
{
    // Removed before led_open, which prints the failure yet returns 0; LEDs 3 to 5 after the gap
    // still light.
    root.remove(led_path(2));
    const auto [result, err] = with_stderr(led_open);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(err, led_path(2) + ": No such file or directory\n");
    led_on(0);
    EXPECT_EQ(leds(), "1?111");
}

TEST_F(BuzzerLeds, MissingFirstLedFailsOpen)
{
    root.remove(led_path(1));
    // Only the result differs from a gap at LED 2: the other four are opened all the same, as
    // led_on(0) shows.
    EXPECT_EQ(with_stderr(led_open).result, -1);
    led_on(0);
    EXPECT_EQ(leds(), "?1111");
}

TEST_F(BuzzerLeds, MissingBuzzerIsReportedAndIgnored)
{
    root.remove(beep_path);
    const auto [result, err] = with_stderr(beep_open);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(err, "open " + beep_path + ": No such file or directory\n");
    beep_on();
    beep_note(440, 1);
    beep_close();
    // None of the calls may create the attribute.
    EXPECT_EQ(beep_file(), "<missing>");
}

// A note sounds for its length, then keeps 20 ms of silence: exactly those
// two sleeps, one with the buzzer on and one after it is off.
TEST_F(BuzzerLeds, NoteSoundsThenPauses)
{
    boardsim::OutputWatch outputs(root.path());
    open_all();
    beep_note(440, 100);
    EXPECT_EQ(beep_file(), off_word);
    const auto tones = outputs.tones();
    ASSERT_EQ(tones.size(), 1u);
    EXPECT_EQ(tones[0].programmed(), 100.0);
    std::vector<long long> asked;
    for (const auto &s : outputs.sleeps())
        asked.push_back(s.ns);
    // The sleeps are in nanoseconds, so 100 ms is 100'000'000; comparing whole vectors also fails
    // on an extra sleep or a swapped order.
    EXPECT_EQ(asked, (std::vector<long long>{100'000'000, 20'000'000}));
}

}  // namespace
