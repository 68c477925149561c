// The interposer sends board paths to the simulated root and answers the
// framebuffer requests; everything else must pass through untouched.
#include <fcntl.h>
#include <sys/syscall.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "model/outputs.h"
#include "sim_root.h"

using boardsim::OutputWatch;
using boardsim::SimRoot;

TEST(Interposer, MapsFramebufferAndAnswersRequests)
{
    SimRoot root;
    root.export_env();
    int fd = open("/dev/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo v{};
    fb_fix_screeninfo f{};
    ASSERT_EQ(ioctl(fd, FBIOGET_VSCREENINFO, &v), 0);
    ASSERT_EQ(ioctl(fd, FBIOGET_FSCREENINFO, &f), 0);
    EXPECT_EQ(v.xres, 800u);
    EXPECT_EQ(v.yres, 480u);
    EXPECT_EQ(f.line_length, 3200u);
    EXPECT_EQ(f.smem_len, 3200u * 480u);
    v.yoffset = 0;
    v.xoffset = 7;
    ASSERT_EQ(ioctl(fd, FBIOPAN_DISPLAY, &v), 0);
    std::ifstream pan(root.host("/dev/fb0.pan"));
    unsigned x = 0, y = 1, n = 0;
    pan >> x >> y >> n;
    EXPECT_EQ(x, 7u);
    EXPECT_EQ(y, 0u);
    EXPECT_EQ(n, 1u);

    root.fail_requests("fscreeninfo");
    EXPECT_EQ(ioctl(fd, FBIOGET_FSCREENINFO, &f), -1);
    EXPECT_EQ(ioctl(fd, FBIOGET_VSCREENINFO, &v), 0);
    close(fd);
}

TEST(Interposer, TouchFifoReadsEagainWhenEmpty)
{
    SimRoot root;
    root.export_env();
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char buf[32];
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
}

// The panel's current position for a program that opens it late; other
// descriptors get the C library's answer.
TEST(Interposer, TouchPositionRequests)
{
    SimRoot root;
    root.export_env();
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    input_absinfo info{};
    info.value = -1;
    ASSERT_EQ(ioctl(fd, EVIOCGABS(ABS_X), &info), 0);
    EXPECT_EQ(info.value, 0) << "a panel never touched is at 0";
    EXPECT_EQ(info.maximum, 1023);
    root.set_touch_position(551, 307);
    ASSERT_EQ(ioctl(fd, EVIOCGABS(ABS_X), &info), 0);
    EXPECT_EQ(info.value, 551);
    ASSERT_EQ(ioctl(fd, EVIOCGABS(ABS_Y), &info), 0);
    EXPECT_EQ(info.value, 307);
    EXPECT_EQ(ioctl(fd, EVIOCGABS(ABS_PRESSURE), &info), -1);
    close(fd);
    int null_fd = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_fd, 0);
    EXPECT_EQ(ioctl(null_fd, EVIOCGABS(ABS_X), &info), -1);
    close(null_fd);
}

TEST(Interposer, IdleMarkGoesWithTheFirstEmptyReadOnly)
{
    SimRoot root;
    root.export_env();
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int feeder = open(root.host("/dev/input/event0").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(feeder, 0);
    const std::string mark = root.host("/dev/input/event0.idle");
    std::ofstream{mark};
    const char record[16] = {1, 2, 3};
    ASSERT_EQ(write(feeder, record, sizeof record), static_cast<ssize_t>(sizeof record));
    char buf[16];
    EXPECT_EQ(read(fd, buf, sizeof buf), static_cast<ssize_t>(sizeof buf));
    EXPECT_TRUE(std::filesystem::exists(mark)) << "a read that got a record took the mark";
    EXPECT_EQ(read(fd, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_FALSE(std::filesystem::exists(mark));
    close(feeder);
    close(fd);
}

TEST(Interposer, MissingDeviceIsMissingAndOtherPathsPassThrough)
{
    SimRoot root;
    root.export_env();
    root.remove("/dev/fb0");
    EXPECT_EQ(open("/dev/fb0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    FILE *f = fopen("/sys/class/leds/led3/brightness", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);
    int null_fd = open("/dev/null", O_RDONLY);
    EXPECT_GE(null_fd, 0);
    close(null_fd);
}

// Every write to the buzzer and the LEDs is in the timeline, in order, with
// the value written: also an off and an on a moment apart, which a reader of
// the files after the fact sees as one long tone.
TEST(Interposer, OutputTimelineHoldsEveryWrite)
{
    SimRoot root;
    root.export_env();
    OutputWatch outputs(root.path());
    const int beep = open("/sys/kernel/tarn_ctrl/beep", O_WRONLY);
    const int led3 = open("/sys/class/leds/led3/brightness", O_WRONLY);
    ASSERT_GE(beep, 0);
    ASSERT_GE(led3, 0);
    constexpr int writes = 1000;
    for (int i = 0; i < writes; ++i) {
        const int value = i % 2 ? 0 : 7 + i;
        ASSERT_EQ(i % 3 ? pwrite(beep, &value, sizeof value, 0) : write(beep, &value, sizeof value),
                  static_cast<ssize_t>(sizeof value));
    }
    for (const char *c : {"1", "0", "x", "1"})
        ASSERT_EQ(pwrite(led3, c, 1, 0), 1);

    const auto beeps = outputs.buzzer();
    ASSERT_EQ(beeps.size(), static_cast<size_t>(writes));
    for (int i = 0; i < writes; ++i) {
        EXPECT_EQ(beeps[i].value, i % 2 ? 0 : 7 + i) << "write " << i;
        if (i > 0) {
            EXPECT_GE(beeps[i].ms, beeps[i - 1].ms) << "write " << i;
        }
    }
    EXPECT_EQ(outputs.tones().size(), static_cast<size_t>(writes / 2));
    // Each write names its thread and that thread's growing wait for a processor.
    if (access("/proc/thread-self/schedstat", R_OK) == 0) {
        const long tid = static_cast<long>(syscall(SYS_gettid));
        for (int i = 0; i < writes; ++i) {
            EXPECT_EQ(beeps[i].tid, tid) << "write " << i;
            if (i > 0) {
                EXPECT_GE(beeps[i].waited_ms, beeps[i - 1].waited_ms) << "write " << i;
            }
        }
    }
    std::vector<int> led_values;
    for (const auto &s : outputs.led(3))
        led_values.push_back(s.value);
    EXPECT_EQ(led_values, (std::vector<int>{1, 0, 0, 1}));
    EXPECT_TRUE(outputs.led_on(3));
    EXPECT_TRUE(outputs.led(2).empty());

    // A number that comes to name another file is no output any more, however
    // it got there; a closed one neither.
    const int other = open((root.path() + "/other").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dup2(other, beep), beep);
    const int on = 1;
    ASSERT_EQ(write(beep, &on, sizeof on), static_cast<ssize_t>(sizeof on));
    close(led3);
    EXPECT_EQ(write(led3, "1", 1), -1);
    EXPECT_EQ(outputs.buzzer().size(), static_cast<size_t>(writes));
    EXPECT_EQ(outputs.led(3).size(), 4u);
    close(beep);
    close(other);
}

TEST(OutputRecords, OnlyWholeRecordsParse)
{
    struct Case {
        const char *line;
        bool parses;
        size_t slot;
        double ms;
        int value;
        long tid = 0;
        double waited_ms = 0;
    };
    const Case cases[] = {
        {"12.000000500 beep 1", true, 0, 12000.0005, 1},
        {"0.999999999 led5 0", true, 5, 999.999999, 0},
        {"3.000000000 beep -2", true, 0, 3000, -2},
        {"3.000000000 beep 1 wait 4321 2500000", true, 0, 3000, 1, 4321, 2.5},
        {"3.000000000 led2 0 wait 7 0", true, 2, 3000, 0, 7, 0},
        {"12.00000050 beep 1", false, 0, 0, 0},   // nanoseconds take nine digits
        {"12.000000500 led6 1", false, 0, 0, 0},  // there is no LED 6
        {"12.000000500 beep", false, 0, 0, 0},
        {"12.000000500 beep 1 2", false, 0, 0, 0},
        {"12.000000500 beep 1 ", false, 0, 0, 0},
        {"x.000000500 beep 1", false, 0, 0, 0},
        {"3.000000000 beep 1 wait 4321", false, 0, 0, 0},
        {"3.000000000 beep 1 wait 0 5", false, 0, 0, 0},  // no thread 0
        {"3.000000000 beep 1 wait 4321 -5", false, 0, 0, 0},
        {"3.000000000 beep 1 wait 4321 5 6", false, 0, 0, 0},
    };
    for (const Case &c : cases) {
        const auto r = boardsim::parse_output_record(c.line);
        ASSERT_EQ(r.has_value(), c.parses) << c.line;
        if (!r)
            continue;
        EXPECT_EQ(r->first, c.slot) << c.line;
        EXPECT_NEAR(r->second.ms, c.ms, 1e-6) << c.line;
        EXPECT_EQ(r->second.value, c.value) << c.line;
        EXPECT_EQ(r->second.tid, c.tid) << c.line;
        EXPECT_NEAR(r->second.waited_ms, c.waited_ms, 1e-9) << c.line;
    }
}

// A tone as the program timed it leaves out the writer's waits for a
// processor, but only between two writes of one known thread.
TEST(OutputRecords, OwnLengthsLeaveOutTheWritersWaits)
{
    using boardsim::Sample;
    struct Case {
        Sample on, off, next_on;
        double own_length, own_gap;
    };
    const Case cases[] = {
        {{100, 1, 9, 2}, {230, 0, 9, 32}, {300, 1, 9, 42}, 100, 60},  // 30 ms then 10 ms late
        {{100, 1, 9, 2}, {150, 0, 9, 2}, {190, 1, 9, 2}, 50, 40},     // never kept waiting
        {{100, 1, 9, 2}, {230, 0, 8, 32}, {300, 1, 8, 42}, 130, 60},  // another thread switched it off
        {{100, 1}, {230, 0}, {300, 1}, 130, 70},                      // the writer's waits unknown
    };
    for (const Case &c : cases) {
        const auto tones = boardsim::OutputWatch::tones_of({c.on, c.off, c.next_on, {c.next_on.ms + 50, 0}});
        ASSERT_EQ(tones.size(), 2u);
        EXPECT_DOUBLE_EQ(tones[0].own_length(), c.own_length) << c.off.ms;
        EXPECT_DOUBLE_EQ(boardsim::own_gap(tones[0], tones[1]), c.own_gap) << c.off.ms;
    }
}
