#include "transfer/rate_meter.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

namespace zarn {
namespace {

class RateMeterTest : public ::testing::Test {
 protected:
  platform::FakeClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
};

TEST_F(RateMeterTest, FreshOrResetMeterAveragesZero) {
  RateMeter meter(8);
  EXPECT_EQ(meter.Average(5000), 0);
  meter.Add(0);  // zero duration: nothing measured
  EXPECT_EQ(meter.Average(5000), 0);
  clock_.Advance(100);
  meter.Add(1000);
  EXPECT_GT(meter.Average(5000), 0);
  meter.Reset();
  EXPECT_EQ(meter.Average(5000), 0);
}

TEST_F(RateMeterTest, AveragesTheNewestSamplesUntilTheWindowIsFilled) {
  RateMeter meter(16);
  for (int64_t bytes : {100, 200, 300, 400}) {
    clock_.Advance(1000);
    meter.Add(bytes);
  }
  EXPECT_DOUBLE_EQ(static_cast<double>(meter.Average(1000)), 0.4);   // the newest alone
  EXPECT_DOUBLE_EQ(static_cast<double>(meter.Average(1500)), 0.35);  // two reach 1500 ms
  EXPECT_DOUBLE_EQ(static_cast<double>(meter.Average(60000)), 0.25);  // all there are
  EXPECT_EQ(meter.Average(0), 0);
  EXPECT_EQ(meter.Average(-5), 0);
}

TEST_F(RateMeterTest, TheOldestSlotNeverCounts) {
  RateMeter one(1);
  clock_.Advance(1000);
  one.Add(5000);
  EXPECT_EQ(one.Average(5000), 0);  // a ring of one never counts anything

  RateMeter three(3);
  for (int64_t bytes : {1000, 2000, 3000, 4000}) {  // the first is overwritten
    clock_.Advance(1000);
    three.Add(bytes);
  }
  // Slots hold 4000 (newest), 3000 and 2000 (the next to be overwritten: not counted).
  EXPECT_DOUBLE_EQ(static_cast<double>(three.Average(60000)), 3.5);
}

TEST_F(RateMeterTest, NegativeSamplesLowerTheAverageAndTicksWrap) {
  RateMeter meter(8);
  clock_.Advance(1000);
  meter.Add(3000);
  clock_.Advance(1000);
  meter.Add(-1000);
  EXPECT_DOUBLE_EQ(static_cast<double>(meter.Average(60000)), 1.0);
  // Across the 32-bit wrap of the tick count a duration stays the small difference.
  clock_.Advance((int64_t{1} << 32) - 500);
  meter.Reset();
  clock_.Advance(1000);
  meter.Add(2000);
  EXPECT_DOUBLE_EQ(static_cast<double>(meter.Average(1000)), 2.0);
}

}  // namespace
}  // namespace zarn
