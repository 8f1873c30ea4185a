#include "core/upload_throttle.h"

#include <gtest/gtest.h>

#include <ctime>

#include "core/param_names.h"
#include "core/param_store.h"
#include "platform/clock.h"
#include "platform/last_input.h"
#include "platform/registry.h"

namespace zarn {
namespace {

constexpr int kTwoAm = 2 * 3600;

TEST(ThrottleForScheduleTest, Table) {
  struct Case {
    const char* schedule;
    int seconds;
    bool halving;
    int32_t expected;
  } cases[] = {
      // The default schedule: full speed capped while idle, 64 kbit/s while active.
      {"0:86400:-1", kTwoAm, false, 0x100000},
      {"0:86400:-1", kTwoAm, true, 0x10000},
      // Only the first hour is covered: no match at 02:00.
      {"0:3600:5000", kTwoAm, false, -1},
      {"0:3600:5000", kTwoAm, true, 0x10000},
      // A high rate is capped while idle and halved while active.
      {"0:86400:2000000", kTwoAm, false, 0x100000},
      {"0:86400:2000000", kTwoAm, true, 1000000},
      {"0:86400:3000000", kTwoAm, true, 0x100000},
      // Paused stays paused.
      {"0:86400:0", kTwoAm, false, 0},
      {"0:86400:0", kTwoAm, true, 0},
      // A malformed line ends the search even before a matching line.
      {"x\n0:86400:5000", kTwoAm, false, -1},
      {"0:3600\n0:86400:5000", kTwoAm, true, 0x10000},
      {"0 :86400:5000", kTwoAm, false, -1},
      // Start after end never matches; later lines still can.
      {"9000:100:7", kTwoAm, false, -1},
      {"9000:100:7\n0:86400:8", kTwoAm, false, 8},
      // Both ends are inclusive; the first matching line decides; empty lines are skipped.
      {"7200:7200:11\n0:86400:12", kTwoAm, false, 11},
      {"0:7199:11\n\n7201:86400:12", kTwoAm, false, -1},
      {"\n\n 0: 86400: 13 trailing", kTwoAm, false, 13},
      // Halving rounds toward zero; -2 halved is -1, which counts as no limit.
      {"0:86400:3", 0, true, 1},
      {"0:86400:-2", 0, true, 0x100000},
      {"0:86400:-3", 0, true, 0x100000},
      {"0:86400:-5", 0, false, -5},
      {"", 0, false, -1},
      {"", 0, true, 0x10000},
      {"0:86400:99999999999", 0, false, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrottleForSchedule(c.schedule, c.seconds, c.halving), c.expected)
        << '"' << c.schedule << "\" at " << c.seconds << (c.halving ? " halving" : "");
  }
}

int64_t LocalMs(int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = 2027 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 15;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t)) * 1000;
}

class UploadThrottleTest : public ::testing::Test {
 protected:
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_registry_{registry_};
  platform::FakeClock clock_{LocalMs(2, 0, 0)};
  platform::ScopedClockOverride use_clock_{clock_};
  platform::FakeLastInput input_{600000};  // idle for ten minutes
  platform::ScopedLastInputOverride use_input_{input_};
  UploadThrottle throttle_;
};

TEST_F(UploadThrottleTest, IdleAndActiveUnderTheDefaultSchedule) {
  EXPECT_EQ(throttle_.Current(), 0x100000);
  input_.SetIdleMs(14999);
  EXPECT_EQ(throttle_.Current(), 0x10000);  // activity changed: recomputed at once
  input_.SetIdleMs(15000);
  EXPECT_EQ(throttle_.Current(), 0x100000);
  input_.SetIdleMs(std::nullopt);  // unknown counts as idle
  EXPECT_EQ(throttle_.Current(), 0x100000);
}

TEST_F(UploadThrottleTest, ActiveScheduleIsUsedWithoutHalving) {
  SetParamString(param::kThrottle, "0:86400:2000000");
  SetParamString(param::kZarnThrottle, "0:86400:3000");
  input_.SetIdleMs(0);
  EXPECT_EQ(throttle_.Current(), 3000);
}

TEST_F(UploadThrottleTest, ResultIsKeptFor15SecondsWhileActivityIsUnchanged) {
  EXPECT_EQ(throttle_.Current(), 0x100000);
  SetParamString(param::kThrottle, "0:86400:0");
  clock_.Advance(14999);
  EXPECT_EQ(throttle_.Current(), 0x100000);
  clock_.Advance(1);
  EXPECT_EQ(throttle_.Current(), 0);
}

TEST_F(UploadThrottleTest, ScheduleFollowsTheLocalTimeOfDay) {
  SetParamString(param::kThrottle, "0:3600:5000\n3601:86399:7000");
  clock_.SetNowUnixMs(LocalMs(0, 30, 0));
  EXPECT_EQ(throttle_.Current(), 5000);
  clock_.SetNowUnixMs(LocalMs(0, 30, 0) + 3600 * 1000);
  EXPECT_EQ(throttle_.Current(), 7000);
}

TEST_F(UploadThrottleTest, TurningZarnSendOffTakesEffectAfterTheNextRecomputation) {
  SetParamBool(param::kZarnSend, false);
  input_.SetIdleMs(0);
  EXPECT_EQ(throttle_.Current(), 0x10000);  // the flag read before this call was still on
  clock_.Advance(15000);
  EXPECT_EQ(throttle_.Current(), 0x100000);  // now the user never counts as active
}

}  // namespace
}  // namespace zarn
