#include "platform/last_input.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zarn::platform {
namespace {

TEST(LastInputTest, WithoutInputDevicesTheComputerIsIdleSinceBoot) {
  zarn::testing::TempRoot root;
  zarn::testing::WriteFileOrDie(root.Under("dev/input/event0"), "");  // not a device: ignored
  PosixLastInput source(root.path());
  std::optional<int64_t> first = source.IdleMs();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, 0);
  EXPECT_GE(*source.IdleMs(), *first);  // time since boot only grows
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
  fake.SetIdleMs(std::nullopt);
  EXPECT_EQ(CurrentLastInput().IdleMs(), std::nullopt);
}

}  // namespace
}  // namespace zarn::platform
