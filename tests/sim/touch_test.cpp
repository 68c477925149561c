// The touch feeder must produce raw values that calibrate back to exactly the
// requested point, in the record layout of the reading program.
#include <cstdint>
#include <cstring>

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
