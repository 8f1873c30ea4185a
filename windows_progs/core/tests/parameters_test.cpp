/*
 * Tests the named parameter accessors built on the param store: their defaults on an empty store,
 * how stored text is parsed, the enciphered account fields and the side effect of changing the
 * schedule interval. KeyFileFixture provides the stored state for each test. Tests that touch
 * enciphered values first write FixedInstallKeys through it.
 */
#include "core/parameters.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/param_cipher.h"
#include "core/param_names.h"
#include "core/param_store.h"
#include "key_file_fixture.h"

namespace zarn {
namespace {

using zarn::testing::FixedInstallKeys;
using zarn::testing::KeyFileFixture;

class ParametersTest : public ::testing::Test {
 protected:
  // A fresh fixture per test; WriteInstallKeys adds the keys that enciphered values are written
  // with.
  KeyFileFixture fixture_;
};

// Each getter is wrapped to return int64_t, so bool, int and 64-bit getters share one table, and
// the label names any getter that fails.
TEST_F(ParametersTest, DefaultsOfAnEmptyStore) {
  struct Case {
    const char* what;
    std::function<int64_t()> get;
    int64_t expected;
  } cases[] = {
      {"configured", [] { return IsConfigured(); }, 0},
      {"set_scan", [] { return GetSetScanPending(); }, 1},
      {"fs_scan", [] { return GetFsScanPending(); }, 1},
      {"suspend", [] { return IsSuspended(); }, 0},
      {"warning_days", [] { return GetWarningDays(); }, 7},
      {"openfile", [] { return GetOpenFileBackup(); }, 1},
      {"zarnprepare", [] { return GetZarnPrepare(); }, 1},
      {"zarnsend", [] { return GetZarnSend(); }, 1},
      {"graylist", [] { return GetOptionGrayList(); }, 0},
      {"rebase", [] { return GetRebase(); }, 1},
      {"lastscan", [] { return GetLastScan(); }, 0},
      {"notify", [] { return GetOptionNotify(); }, 1},
      {"progress", [] { return GetOptionProgress(); }, 1},
      {"autologin", [] { return GetOptionAutoLogin(); }, 1},
      {"quotawarn", [] { return GetOptionQuotaWarn(); }, 1},
      {"tooltips", [] { return GetOptionTooltips(); }, 1},
      {"autoupdate", [] { return GetOptionAutoUpdate(); }, 0},
      {"showhiddensets", [] { return GetOptionShowHiddenSets(); }, 0},
      {"configwindowtab", [] { return GetConfigWindowTab(); }, 0},
      {"automatic", [] { return GetSchedulingAutomatic(); }, 1},
      {"min_idle", [] { return GetAutomaticMinIdle(); }, 30},
      {"max_load", [] { return GetAutomaticMaxLoad(); }, 60},
      {"interval", [] { return GetScheduledInterval(); }, 1},
      {"scheduled_time", [] { return GetScheduledTime().SecondsSinceMidnight(); }, 0},
      {"gap", [] { return GetAutomaticBackupInterval(); }, 120},
      {"encryption_type", [] { return GetEncryptionType(); }, 2},
  };
  for (const Case& c : cases) EXPECT_EQ(c.get(), c.expected) << c.what;
  // Non-numeric defaults: one throttle entry spanning 86400 seconds, no active schedule, and an
  // unset window size of (-1,-1).
  EXPECT_EQ(GetThrottleSchedule(), "0:86400:-1");
  EXPECT_EQ(GetActiveThrottleSchedule(), "");
  EXPECT_EQ(GetConfigWindowSize(), std::make_pair(-1, -1));
}

// The type is stored enciphered as text and read by its leading number: empty gives the default 2
// and "1x" gives 1, but "x" gives 0 rather than the default.
TEST_F(ParametersTest, EncryptionTypeReadsTheLeadingNumber) {
  fixture_.WriteInstallKeys(FixedInstallKeys());
  struct Case {
    const char* text;
    int32_t expected;
  } cases[] = {{"", 2}, {"0", 0}, {"1", 1}, {"1x", 1}, {"x", 0}, {"2", 2}};
  for (const Case& c : cases) {
    ASSERT_TRUE(SetEncryptedParam(param::kEncryptionType, c.text));
    EXPECT_EQ(GetEncryptionType(), c.expected) << '"' << c.text << '"';
  }
  // The setter writes the number back as text, "1", through the same cipher.
  ASSERT_TRUE(SetEncryptionType(1));
  EXPECT_EQ(GetEncryptedParam(param::kEncryptionType, ""), "1");
}

// The password is stored as a binary value, not text; both reads go back through the cipher to the
// plain strings.
TEST_F(ParametersTest, AccountIsStoredEnciphered) {
  fixture_.WriteInstallKeys(FixedInstallKeys());
  ASSERT_TRUE(SetAccountUserName("alice"));
  ASSERT_TRUE(SetAccountPassword("pa55word"));
  EXPECT_EQ(platform::CurrentRegistry().QueryValue(GetParamsPath(), param::kPassword)->type,
            platform::RegType::kBinary);
  std::string name;
  EXPECT_TRUE(LoadAccountUserName(&name));
  EXPECT_EQ(name, "alice");
  EXPECT_EQ(GetAccountPassword(), "pa55word");
}

// Setting a new interval resets the last scheduled backup time to 0, so the old run time no longer
// counts toward the next run.
TEST_F(ParametersTest, NewScheduledIntervalRestartsTheSchedule) {
  SetLastScheduledBackup(1'790'000'000);
  SetScheduledInterval(7);
  EXPECT_EQ(GetScheduledInterval(), 7);
  EXPECT_EQ(GetLastScheduledBackup(), 0);
}

// Clock text, 12-hour text with PM and the word "noon" are accepted; unreadable text falls back to
// midnight.
TEST_F(ParametersTest, ScheduledTimeAcceptsTimeOfDayForms) {
  struct Case {
    const char* text;
    TimeOfDay expected;
  } cases[] = {{"21:30:00", {21, 30, 0}}, {"9:15 PM", {21, 15, 0}}, {"noon", {12, 0, 0}},
               {"whenever", {0, 0, 0}}};
  for (const Case& c : cases) {
    SetParamString(param::kScheduledTime, c.text);
    EXPECT_EQ(GetScheduledTime(), c.expected) << c.text;
  }
  SetScheduledTime({6, 5, 4});
  // The setter writes two-digit fields as HH:MM:SS.
  EXPECT_EQ(GetParamString(param::kScheduledTime, ""), "06:05:04");
}

}  // namespace
}  // namespace zarn
