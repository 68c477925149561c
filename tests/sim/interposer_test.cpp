// The interposer sends board paths to the simulated root and answers the
// framebuffer requests; everything else must pass through untouched.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "sim_root.h"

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
