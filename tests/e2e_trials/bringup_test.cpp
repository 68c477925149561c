// Both test programs end with status 1, before any line of their own, when
// the framebuffer or the touch panel cannot be opened.
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "trial_run.h"

namespace {

using namespace boardsim;

struct MissingCase {
    const char *name;
    const char *program;
    const char *device;
    // What the line names: a board without /dev/fb0 is looked at for a DRM
    // card as well.
    const char *named;
};

void PrintTo(const MissingCase &c, std::ostream *os)
{
    *os << c.name;
}

constexpr const char *kNoDisplay = "/dev/fb0 or /dev/dri/card0";

class MissingDevice : public ::testing::TestWithParam<MissingCase> { };

// Stays in C++: it takes a device off the board, which no set-up line does.
TEST_P(MissingDevice, EndsWithStatusOneBeforeAnyLine)
{
    trials::WorkDir dir;
    SimBoard board;
    board.root().remove(GetParam().device);
    board.start({GetParam().program}, dir.path().string());
    EXPECT_EQ(board.exit_status(), 1);
    EXPECT_TRUE(board.wait_stderr(std::string("open ") + GetParam().named + ": " + std::strerror(ENOENT)));
    EXPECT_TRUE(board.program().lines(Stream::out).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Trials, MissingDevice,
    ::testing::Values(MissingCase{"gesturetrial_fb", GESTURETRIAL_PATH, "/dev/fb0", kNoDisplay},
                      MissingCase{"gesturetrial_touch", GESTURETRIAL_PATH, "/dev/input/event0", "/dev/input/event0"},
                      MissingCase{"slidetrial_fb", SLIDETRIAL_PATH, "/dev/fb0", kNoDisplay},
                      MissingCase{"slidetrial_touch", SLIDETRIAL_PATH, "/dev/input/event0", "/dev/input/event0"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
