/*
 * Tests the wizard model. It checks the page route chosen from the WizardRoute flags, the initial
 * upload estimate and its text, and the strings of the quota view. It also checks the schedule the
 * wizard saves, including its weekday anchor, and the random night start time.
 */
#include "brivane_configuration/wizard_model.h"

#include <gtest/gtest.h>

#include "core/parameters.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using P = WizardPageId;

// Each case gives the route flags d, k, personal and ready with a page and its expected next and
// previous pages.
TEST(WizardRoute, NextAndPreviousFollowTheLoginAndTheChoice) {
  struct Case {
    bool d, k, personal, ready;
    P page, next, prev;
  };
  const Case cases[] = {
      // No decision needed: the encryption pages are skipped both ways.
      {false, false, false, false, P::kLogin, P::kScanning, P::kNone},
      {false, false, false, true, P::kLogin, P::kSets, P::kNone},
      {false, false, false, true, P::kSets, P::kSchedule, P::kLogin},
      // A decision: the choice page, then the key page only for a personal key.
      {true, false, false, true, P::kLogin, P::kEncryptionChoice, P::kNone},
      {true, false, false, false, P::kEncryptionChoice, P::kScanning, P::kLogin},
      {true, false, true, true, P::kEncryptionChoice, P::kPersonalKey, P::kLogin},
      {true, false, true, true, P::kPersonalKey, P::kSets, P::kEncryptionChoice},
      {true, false, true, true, P::kSets, P::kSchedule, P::kPersonalKey},
      {true, false, false, true, P::kSets, P::kSchedule, P::kEncryptionChoice},
      // The key to enter again: straight to the key page and back to the login.
      {true, true, false, true, P::kLogin, P::kPersonalKey, P::kNone},
      {true, true, false, true, P::kPersonalKey, P::kSets, P::kLogin},
      // Back from the scanning page never lands on it again; the fixed chain at the end.
      {true, true, false, false, P::kScanning, P::kSets, P::kPersonalKey},
      {false, false, false, true, P::kSchedule, P::kFinish, P::kSets},
      {false, false, false, true, P::kFinish, P::kNone, P::kSchedule},
  };
  for (const Case& c : cases) {
    // ready fills both the fourth and the fifth route flags; the check after the loop sets them
    // apart.
    WizardRoute r{c.d, c.k, c.personal, c.ready, c.ready};
    EXPECT_EQ(NextWizardPage(c.page, r), c.next) << static_cast<int>(c.page) << " d" << c.d << " k" << c.k;
    EXPECT_EQ(PrevWizardPage(c.page, r), c.prev) << static_cast<int>(c.page) << " d" << c.d << " k" << c.k;
  }
  // Loaded but not yet populated is still the scanning page.
  EXPECT_EQ(NextWizardPage(P::kPersonalKey, WizardRoute{true, true, false, true, false}), P::kScanning);
}

// The estimate is bytes * 96 / 9 / 131072 seconds, so 9 * 131072 / 96 bytes take exactly 1 second
// and 1 GiB takes 87381 seconds.
TEST(WizardEstimate, CountsTwelveFragmentsOfNineAt128KbitInMilliseconds) {
  EXPECT_EQ(EstimateSeconds(0), 0);
  EXPECT_EQ(EstimateSeconds(9 * 131072 / 96), 1);
  // 1 GiB: 1073741824 * 96 / 9 / 131072 = 87381 s, a day.
  EXPECT_EQ(EstimateSeconds(int64_t{1} << 30), 87381);
  EXPECT_EQ(EstimateText(int64_t{1} << 30, false),
            "Your initial backup is estimated to take 1 day on a typical broadband connection.");
  // Zero bytes still read as 1 minute; a true second argument breaks the line before "broadband".
  EXPECT_EQ(EstimateText(0, true),
            "Your initial backup is estimated to take 1 minute on a typical\nbroadband connection.");
  // 100 MiB: 8738 s, two hours (not the "1 minute" of seconds taken as milliseconds).
  EXPECT_EQ(EstimateText(100 << 20, false),
            "Your initial backup is estimated to take 2 hours on a typical broadband connection.");
}

TEST(WizardQuota, KnownZeroAndUnknownQuotas) {
  const int64_t gib = int64_t{1} << 30;
  // Half of a 2 GiB quota used gives a gauge of 500 and a 50.0% caption; remaining is quota minus
  // the fourth argument, 2048 - 512 = 1024 MB.
  QuotaView v = ViewQuota(2 * gib, gib / 2, 10, gib / 2);
  EXPECT_EQ(v.quota, "Quota: 2.0 GB");
  EXPECT_EQ(v.used, "Used: 512.0 MB (1024.0 MB)");
  EXPECT_EQ(v.remaining, "Remaining: 1024.0 MB");
  EXPECT_EQ(v.files, "Files: 10");
  EXPECT_EQ(v.gauge, 500);
  EXPECT_EQ(v.caption, "50.0% of quota used");
  EXPECT_FALSE(v.caption_red);
  EXPECT_FALSE(v.over_quota);

  // Using 2 GiB of a 1 GiB quota is 200%, over quota with a red caption, and the remaining amount
  // floors at 0 bytes.
  v = ViewQuota(gib, 0, 3, 2 * gib);
  EXPECT_TRUE(v.over_quota);
  EXPECT_EQ(v.caption, "200.0% of quota used - over quota");
  EXPECT_TRUE(v.caption_red);
  EXPECT_EQ(v.remaining, "Remaining: 0 bytes");

  v = ViewQuota(0, 0, 0, 0);
  EXPECT_EQ(v.gauge, 100);
  EXPECT_EQ(v.caption, "No available quota");
  EXPECT_TRUE(v.caption_red);

  // A quota of -1 hides the gauge and the quota and remaining texts, and shows the backup size in
  // their place.
  v = ViewQuota(-1, 0, 0, 123);  // no files: no bytes
  EXPECT_FALSE(v.show_gauge);
  EXPECT_EQ(v.quota, "");
  EXPECT_EQ(v.remaining, "");
  EXPECT_EQ(v.used, "Backup Size: 0 bytes");
  EXPECT_EQ(v.files, "Files: 0");
  EXPECT_FALSE(v.over_quota);
}

// Saving a daily choice turns automatic off, sets a 1-day interval at the daily time and clears
// the last run. A weekly choice, also used when nothing was chosen, sets 7 days at the weekly
// time, anchored at local midnight of the chosen weekday in the week from Friday 1971-01-01, so
// Tuesday gives 01-05 and Sunday 01-03. The automatic choice sets only the automatic flag.
TEST(WizardSchedule, StoresAutomaticDailyAndWeeklyWithTheWeekdayAnchor) {
  testing::TempDataFolder install;
  WizardSchedule s;
  s.daily = TimeOfDay{23, 15, 0};
  s.weekly = TimeOfDay{1, 30, 0};
  s.weekday = 2;  // Tuesday

  s.kind = WizardSchedule::Kind::kDaily;
  SaveWizardSchedule(s);
  EXPECT_FALSE(GetSchedulingAutomatic());
  EXPECT_EQ(GetScheduledInterval(), 1);
  EXPECT_EQ(GetScheduledTime(), (TimeOfDay{23, 15, 0}));
  EXPECT_EQ(GetLastScheduledBackup(), 0);

  s.kind = WizardSchedule::Kind::kNone;  // no choice: weekly
  SaveWizardSchedule(s);
  EXPECT_EQ(GetScheduledInterval(), 7);
  EXPECT_EQ(GetScheduledTime(), (TimeOfDay{1, 30, 0}));
  EXPECT_EQ(GetLastScheduledBackup(), WeekdayAnchor(2));
  EXPECT_EQ(FormatLocalDateTime(WeekdayAnchor(2)), "1971-01-05 00:00:00");
  EXPECT_EQ(FormatLocalDateTime(WeekdayAnchor(5)), "1971-01-01 00:00:00");
  EXPECT_EQ(FormatLocalDateTime(WeekdayAnchor(0)), "1971-01-03 00:00:00");

  s.kind = WizardSchedule::Kind::kAutomatic;
  SaveWizardSchedule(s);
  EXPECT_TRUE(GetSchedulingAutomatic());
  EXPECT_EQ(GetScheduledInterval(), 7);  // untouched
}

TEST(WizardSchedule, RandomStartIsANightTimeInFiveMinuteSteps) {
  // Checks 200 draws: a weekday from 0 to 6 and a time from 22:00 to 06:00 inclusive, in minutes
  // that are multiples of 5.
  for (int i = 0; i < 200; ++i) {
    const RandomSchedule s = DrawRandomSchedule();
    ASSERT_GE(s.weekday, 0);
    ASSERT_LE(s.weekday, 6);
    const bool night = s.time.hour >= 22 || s.time.hour < 6 || (s.time.hour == 6 && s.time.minute == 0);
    EXPECT_TRUE(night) << s.time.hour << ":" << s.time.minute;
    EXPECT_EQ(s.time.minute % 5, 0);
  }
}

}  // namespace
}  // namespace zarn
