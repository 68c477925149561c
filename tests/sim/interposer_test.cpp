// The interposer sends board paths to the simulated root and answers the
// framebuffer requests; everything else must pass through untouched.
#include <fcntl.h>
#include <sys/syscall.h>
#include <linux/fb.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "model/outputs.h"
#include "model/sim_root.h"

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

// The device's name and axes as the kernel hands them out: a name cut to the
// buffer has no terminator, the results are the bytes copied, and an axis the
// device lacks is refused.
TEST(Interposer, TouchDeviceRequests)
{
    SimRoot root;
    root.export_env();
    int fd = open("/dev/input/event0", O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    char name[16];
    std::fill(std::begin(name), std::end(name), 'z');
    EXPECT_EQ(ioctl(fd, EVIOCGNAME(8), name), 8);
    EXPECT_EQ(std::string(name, 9), "boardsimz");
    unsigned long bits[2] = {};
    const auto bit = [&](int code) { return (bits[code / (8 * sizeof bits[0])] >> (code % (8 * sizeof bits[0]))) & 1; };
    EXPECT_EQ(ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits), bits), (ABS_MAX + 1) / 8) << "the bitmap, not the buffer";
    EXPECT_TRUE(bit(ABS_X) && bit(ABS_Y));

    root.set_touch_device({"keys", boardsim::TouchAxis{-5, 4095}, std::nullopt});
    root.set_touch_position(40, 50);
    EXPECT_EQ(ioctl(fd, EVIOCGNAME(sizeof name), name), 5);
    EXPECT_STREQ(name, "keys");
    bits[0] = 0;
    EXPECT_EQ(ioctl(fd, EVIOCGBIT(EV_ABS, sizeof bits), bits), (ABS_MAX + 1) / 8);
    EXPECT_TRUE(bit(ABS_X) && !bit(ABS_Y));
    input_absinfo info{};
    ASSERT_EQ(ioctl(fd, EVIOCGABS(ABS_X), &info), 0);
    EXPECT_EQ(info.value, 40);
    EXPECT_EQ(info.minimum, -5);
    EXPECT_EQ(info.maximum, 4095);
    errno = 0;
    EXPECT_EQ(ioctl(fd, EVIOCGABS(ABS_Y), &info), -1);
    EXPECT_EQ(errno, EINVAL);
    close(fd);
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
    // Each write names its thread.
    const long tid = static_cast<long>(syscall(SYS_gettid));
    for (int i = 0; i < writes; ++i)
        EXPECT_EQ(beeps[i].tid, tid) << "write " << i;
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

// Every sleep asked for on the board is in the timeline with its length, in
// order with the writes: a tone's programmed length is the sum of its
// thread's sleeps between its two writes, whichever call asked for them, and
// another thread's sleeps or a refused request count for nothing.
TEST(Interposer, SleepsAreRecordedAsAsked)
{
    SimRoot root;
    root.export_env();
    OutputWatch outputs(root.path());
    const int beep = open("/sys/kernel/tarn_ctrl/beep", O_WRONLY);
    ASSERT_GE(beep, 0);
    const int on = 1, off = 0;
    ASSERT_EQ(write(beep, &on, sizeof on), static_cast<ssize_t>(sizeof on));
    usleep(2000);
    const timespec one_and_a_half{0, 1'500'000};
    nanosleep(&one_and_a_half, nullptr);
    const timespec three{0, 3'000'000};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &three, nullptr);
    std::thread other([] { usleep(5000); });
    other.join();
    const timespec refused{0, 2'000'000'000};
    EXPECT_EQ(nanosleep(&refused, nullptr), -1);
    ASSERT_EQ(write(beep, &off, sizeof off), static_cast<ssize_t>(sizeof off));
    // An absolute sleep asks for what is left until its target.
    timespec target{};
    clock_gettime(CLOCK_MONOTONIC, &target);
    target.tv_nsec += 4'000'000;
    target.tv_sec += target.tv_nsec / 1'000'000'000;
    target.tv_nsec %= 1'000'000'000;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr);
    ASSERT_EQ(write(beep, &on, sizeof on), static_cast<ssize_t>(sizeof on));
    ASSERT_EQ(write(beep, &off, sizeof off), static_cast<ssize_t>(sizeof off));
    close(beep);

    const auto tones = outputs.tones();
    ASSERT_EQ(tones.size(), 2u);
    ASSERT_TRUE(tones[0].programmed());
    EXPECT_DOUBLE_EQ(*tones[0].programmed(), 6.5);
    EXPECT_GE(tones[0].length(), 6.5 + 5.0) << "the other thread's sleep passed too";
    EXPECT_EQ(tones[1].programmed(), 0.0) << "nothing asked for between the two";
    const auto gap = boardsim::programmed_gap(tones[0], tones[1]);
    ASSERT_TRUE(gap);
    EXPECT_GT(*gap, 0.0);  // less than 4 by what passed before the call: a busy machine may take most
    EXPECT_LE(*gap, 4.0);
    EXPECT_GE(boardsim::gap_length(tones[0], tones[1]), *gap);
    const auto sleeps = outputs.sleeps();
    ASSERT_EQ(sleeps.size(), 5u);  // the refused one is not there
    EXPECT_EQ(sleeps[3].ns, 5'000'000);
    EXPECT_NE(sleeps[3].tid, sleeps[0].tid);
}

TEST(OutputRecords, OnlyWholeRecordsParse)
{
    struct Case {
        const char *line;
        bool parses;
        std::optional<size_t> slot;  // nullopt: a sleep
        double ms = 0;
        int value = 0;
        long tid = 0;
        long long sleep_ns = 0;
    };
    const Case cases[] = {
        {"12.000000500 beep 1", true, 0, 12000.0005, 1},  // the virtual board's: no thread
        {"0.999999999 led5 0", true, 5, 999.999999, 0},
        {"3.000000000 beep -2", true, 0, 3000, -2},
        {"3.000000000 beep 1 tid 4321", true, 0, 3000, 1, 4321},
        {"3.000000000 led2 0 tid 7", true, 2, 3000, 0, 7},
        {"4.000000001 sleep 50000000 tid 7", true, std::nullopt, 4000.000001, 0, 7, 50'000'000},
        {"4.000000001 sleep 0 tid 7", true, std::nullopt, 4000.000001, 0, 7, 0},
        {"12.00000050 beep 1", false, 0},  // nanoseconds take nine digits
        {"12.000000500 led6 1", false, 0},  // there is no LED 6
        {"12.000000500 beep", false, 0},
        {"12.000000500 beep 1 2", false, 0},
        {"12.000000500 beep 1 ", false, 0},
        {"x.000000500 beep 1", false, 0},
        {"3.000000000 beep 1 tid", false, 0},
        {"3.000000000 beep 1 tid 0", false, 0},  // no thread 0
        {"3.000000000 beep 1 tid 5 6", false, 0},
        {"3.000000000 beep 1 wait 4321 5", false, 0},
        {"4.000000001 sleep 50000000", false, std::nullopt},  // a sleep names its thread
        {"4.000000001 sleep -5 tid 7", false, std::nullopt},
        {"4.000000001 sleep tid 7", false, std::nullopt},
        {"4.000000001 nap 5 tid 7", false, std::nullopt},
    };
    for (const Case &c : cases) {
        const auto r = boardsim::parse_output_record(c.line);
        ASSERT_EQ(r.has_value(), c.parses) << c.line;
        if (!r)
            continue;
        EXPECT_EQ(r->slot, c.slot) << c.line;
        EXPECT_NEAR(r->sample.ms, c.ms, 1e-6) << c.line;
        EXPECT_EQ(r->sample.value, c.value) << c.line;
        EXPECT_EQ(r->sample.tid, c.tid) << c.line;
        EXPECT_EQ(r->sleep_ns, c.sleep_ns) << c.line;
    }
}

// A tone's and a gap's programmed lengths are the sleeps its writer asked for
// between the two writes, counted per thread across the whole log; unknown
// where another thread wrote one end or the records name no thread.
TEST(OutputRecords, ProgrammedLengthsAreTheWritersSleeps)
{
    SimRoot root;
    struct Case {
        std::string log;
        std::optional<double> tone, gap;
    };
    const Case cases[] = {
        {"1.000000000 beep 1 tid 9\n1.000000001 sleep 30000000 tid 9\n1.000000002 sleep 20000000 tid 8\n"
         "1.100000000 beep 0 tid 9\n1.100000001 sleep 40000000 tid 9\n1.200000000 beep 1 tid 9\n",
         30.0, 40.0},
        {"1.000000000 beep 1 tid 9\n1.000000001 sleep 55000000 tid 9\n1.055000000 beep 0 tid 8\n"
         "1.200000000 beep 1 tid 8\n",
         std::nullopt, 0.0},  // another thread switched it off
        {"1.000000000 beep 1\n1.050000000 beep 0\n1.090000000 beep 1\n", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.log);
        OutputWatch watch(root.path());  // a fresh log each
        std::ofstream(root.path() + "/outputs.log", std::ios::app) << c.log << "1.300000000 beep 0 tid 1\n";
        const auto tones = watch.tones();
        ASSERT_GE(tones.size(), 1u);
        EXPECT_EQ(tones[0].programmed(), c.tone);
        EXPECT_EQ(boardsim::programmed_gap(tones[0], tones.at(1)), c.gap);
    }
}

// A folder given for the board's files may already hold a framebuffer
// geometry someone wrote there: the board is laid out to it, not over it. A
// record that does not parse gives way to the board's own.
TEST(SimRootFolder, AGeometryWrittenThereIsKept)
{
    const struct {
        const char *written, *kept;
        uintmax_t fb_bytes;
    } cases[] = {
        {"1024 600 4096 2457600\n", "1024 600 4096 2457600\n", 2457600},
        {"640 480 1280 614400 16 11 5 0 refuse\n", "640 480 1280 614400 16 11 5 0 refuse\n", 614400},
        {"1024 600\n", "800 480 3200 1536000\n", 1536000},
        {"640 480 1280 614400 16 11 5 0 sideways\n", "800 480 3200 1536000\n", 1536000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.written);
        const std::filesystem::path dir =
            std::filesystem::path(testing::TempDir()) / ("boardsim-kept-geometry-" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "dev");
        std::ofstream(dir / "dev/fb0.geom") << c.written;
        {
            SimRoot root({}, dir.string());
            std::ifstream in(dir / "dev/fb0.geom");
            const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(text, c.kept);
            EXPECT_EQ(std::filesystem::file_size(dir / "dev/fb0"), c.fb_bytes);
        }
        std::filesystem::remove_all(dir);
    }
}
