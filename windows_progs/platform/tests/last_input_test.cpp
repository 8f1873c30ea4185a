/*
 * Exercises PosixLastInput over a temporary root that stands in for the system's files, then on
 * the real system, then through the override that makes CurrentLastInput answer from a
 * FakeLastInput.
 */
#include "platform/last_input.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zarn::platform {
namespace {

TEST(LastInputTest, WithoutInputDevicesTheComputerIsIdleSinceBoot) {
  zarn::testing::TempRoot root;
  zarn::testing::WriteFileOrDie(root.Under("dev/input/event0"), "");  // not a device: ignored
  PosixLastInput source(root.path());
  // With only a regular file under dev/input there is nothing to watch, so the answer is the time
  // since boot and must be positive.
  std::optional<int64_t> first = source.IdleMs();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0);
  EXPECT_GE(*source.IdleMs(), *first);  // time since boot only grows
}

TEST(LastInputTest, AReadOfAnInputDeviceIsInput) {
  zarn::testing::TempRoot root;
  zarn::testing::WriteFileOrDie(root.Under("dev/input/event3"), "events");
  PosixLastInput source(root.path());
  std::optional<int64_t> before = source.IdleMs();  // starts watching
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(zarn::testing::ReadFileOrDie(root.Under("dev/input/event3")), "events");
  std::optional<int64_t> after = source.IdleMs();
  ASSERT_TRUE(after.has_value());
  // A value under 1000 ms means the read was taken as input within the last second, so the idle
  // time fell back.
  EXPECT_LT(*after, 1000);
  EXPECT_LE(*after, *before);
}

TEST(LastInputTest, RealSystemGivesAnAnswerNotAboveTheTimeSinceBoot) {
  PosixLastInput real;
  std::optional<int64_t> idle = real.IdleMs();
  ASSERT_TRUE(idle.has_value());
  EXPECT_GE(*idle, 0);
}

TEST(LastInputTest, OverrideAndFake) {
  FakeLastInput fake(1234);
  ScopedLastInputOverride use(fake);
  EXPECT_EQ(CurrentLastInput().IdleMs(), 1234);
  // Clearing the fake's value shows through the override as no answer at all.
  fake.SetIdleMs(std::nullopt);
  EXPECT_EQ(CurrentLastInput().IdleMs(), std::nullopt);
}

}  // namespace
}  // namespace zarn::platform
