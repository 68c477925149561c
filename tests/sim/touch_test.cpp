// The touch feeder must produce raw values that calibrate back to exactly the
// requested point, in the record layout of the reading program.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "model/touch.h"

using namespace boardsim;

TEST(TouchCalibration, EveryScreenPointRoundTrips)
{
    for (int x = 0; x < kScreenW; ++x) {
        const int raw = raw_for_x(x);
        ASSERT_EQ(calibrate_x(raw), x) << "x " << x;
        ASSERT_TRUE(raw == 0 || calibrate_x(raw - 1) != x) << "not the smallest raw x for " << x;
    }
    for (int y = 0; y < kScreenH; ++y) {
        const int raw = raw_for_y(y);
        ASSERT_EQ(calibrate_y(raw), y) << "y " << y;
        ASSERT_TRUE(raw == 0 || calibrate_y(raw - 1) != y) << "not the smallest raw y for " << y;
    }
}

TEST(TouchCalibration, KnownPointsAndOffScreen)
{
    EXPECT_EQ(raw_for_x(400), 512);
    EXPECT_EQ(calibrate_y(raw_for_y(240)), 240);
    EXPECT_EQ(calibrate_x(1024), 799);
    EXPECT_EQ(calibrate_y(-5), 0);
    for (int bad : {-1, 800})
        EXPECT_THROW(raw_for_x(bad), std::out_of_range);
    for (int bad : {-1, 480})
        EXPECT_THROW(raw_for_y(bad), std::out_of_range);
}

TEST(TouchRecords, LayoutFollowsTheProgram)
{
    struct Case {
        size_t size, type_at;
    };
    for (Case c : {Case{16, 8}, Case{24, 16}}) {
        const std::string bytes = encode_events({{kEvKey, kBtnTouch, 1}, {kEvAbs, kAbsY, -7}}, c.size);
        ASSERT_EQ(bytes.size(), 2 * c.size);
        uint16_t type, code;
        int32_t value;
        std::memcpy(&type, bytes.data() + c.size + c.type_at, 2);
        std::memcpy(&code, bytes.data() + c.size + c.type_at + 2, 2);
        std::memcpy(&value, bytes.data() + c.size + c.type_at + 4, 4);
        EXPECT_EQ(type, kEvAbs);
        EXPECT_EQ(code, kAbsY);
        EXPECT_EQ(value, -7);
    }
    EXPECT_THROW(encode_events({}, 20), std::invalid_argument);
}

TEST(TouchRecords, PressBatchOrder)
{
    auto coords_first = press_batch(400, 240, false);
    auto touch_first = press_batch(400, 240, true);
    ASSERT_EQ(coords_first.size(), 4u);
    EXPECT_EQ(coords_first[2].code, kBtnTouch);
    EXPECT_EQ(touch_first[0].code, kBtnTouch);
    EXPECT_EQ(touch_first[3].type, kEvSyn);
    EXPECT_EQ(release_batch()[0].value, 0);
}

// The input core's filtering as the kernel does it: a new device starts with
// the touch up and the coordinates at 0; raw records taken in with follow()
// move that state without being filtered.
TEST(InputCore, DropsWhatLeavesTheDeviceUnchanged)
{
    using Events = std::vector<RawEvent>;
    const RawEvent syn{kEvSyn, kSynReport, 0}, down{kEvKey, kBtnTouch, 1}, up{kEvKey, kBtnTouch, 0};
    const RawEvent x5{kEvAbs, kAbsX, 5}, y0{kEvAbs, kAbsY, 0}, y7{kEvAbs, kAbsY, 7};
    struct Case {
        const char *what;
        Events in, out;
    };
    InputCoreFilter f;
    const Case cases[] = {
        {"a lift before any touch, and its report", {up, syn}, {}},
        {"a coordinate at the starting 0 stays out", {x5, y0, down, syn}, {x5, down, syn}},
        {"the same place again: only the touch", {up, syn, x5, y7, down, syn}, {up, syn, y7, down, syn}},
        {"a move to where the finger is", {x5, y7, syn}, {}},
        {"two reports in a row: the second is lone", {up, syn, syn}, {up, syn}},
    };
    for (const Case &c : cases) {
        const Events got = f.pass(c.in);
        ASSERT_EQ(got.size(), c.out.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_TRUE(got[i].type == c.out[i].type && got[i].code == c.out[i].code && got[i].value == c.out[i].value)
                << c.what << ", record " << i;
    }
    // A touch written raw is the device's state: the lift after it passes.
    f.follow({down, syn});
    EXPECT_EQ(f.pass({up, syn}).size(), 2u);
    EXPECT_TRUE(f.pass({up, syn}).empty());
}
