/*
 * Tests the schedule page model: turning a stored schedule into page controls with
 * ScheduleControlsFor, detecting edits with ScheduleChanged, computing the weekly anchor, and
 * writing the controls back with SaveSchedule. Each test runs in a fixture that gives it a fresh
 * temporary data folder and the Europe/Berlin zone, so saved parameters do not leak between tests
 * and the daylight-saving cases cross real transitions. Saving is always given an explicit now,
 * and its results are read back through the parameter getters.
 */
#include "brivane_configuration/schedule_page_model.h"

#include <gtest/gtest.h>
#include <string>

#include "core/date_text.h"
#include "core/parameters.h"
#include "support/scoped_time_zone.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Dereferences the parsed value directly, so every text given here must be a valid local
// date-time.
int64_t Local(const char* text) { return *ParseLocalDateTime(text); }

// Both members are built anew for each test; the data folder receives what SaveSchedule and the
// Set functions write.
class SchedulePageModel : public ::testing::Test {
 protected:
  testing::TempDataFolder data_;
  testing::ScopedTimeZone zone_{"Europe/Berlin"};  // with daylight saving
};

// A 14-day interval is a whole number of weeks, so it loads weekly: every 14 / 7 = 2 weeks on
// weekday 3, the Wednesday of last_scheduled, and IntervalDays gives back 2 * 7 = 14.
TEST_F(SchedulePageModel, IntervalsLoadAsDaysOrWeeks) {
  StoredSchedule stored;
  stored.interval = 14;
  stored.last_scheduled = Local("2026-05-06 02:00:00");  // a Wednesday
  ScheduleControls c = ScheduleControlsFor(stored);
  EXPECT_TRUE(c.weekly);
  EXPECT_EQ(c.every, 2);
  EXPECT_EQ(c.weekday, 3);
  EXPECT_EQ(c.IntervalDays(), 14);

  // A 10-day interval is not a multiple of 7, so it loads as daily with every = 10.
  stored.interval = 10;
  c = ScheduleControlsFor(stored);
  EXPECT_FALSE(c.weekly);
  EXPECT_EQ(c.every, 10);
  // The spin maximum is 10 for a loaded count of 10 and 7 for a 3-day interval, so a loaded count
  // above 7 stays in range.
  EXPECT_EQ(EverySpinMaximum(c), 10);
  EXPECT_FALSE(ScheduleChanged(c, stored));

  stored.interval = 3;
  EXPECT_EQ(EverySpinMaximum(ScheduleControlsFor(stored)), 7);
}

// Stored values outside the spin ranges load clamped: a load of 250 becomes 100, an idle of 0
// becomes 1, and 99 warning days become 30.
TEST_F(SchedulePageModel, SpinsShowTheirRanges) {
  StoredSchedule stored;
  stored.max_load = 250;
  stored.min_idle = 0;
  stored.warning_days = 99;
  ScheduleControls c = ScheduleControlsFor(stored);
  EXPECT_EQ(c.max_load, 100);
  EXPECT_EQ(c.min_idle, 1);
  EXPECT_EQ(c.warning_days, 30);
}

// Starting from controls that match the stored schedule, editing any single control alone must
// count as a change.
TEST_F(SchedulePageModel, EveryControlCountsAsAChange) {
  StoredSchedule stored;
  stored.automatic = false;
  stored.interval = 7;
  stored.time = {2, 0, 0};
  stored.last_scheduled = Local("2026-05-06 02:00:00");
  const ScheduleControls loaded = ScheduleControlsFor(stored);
  EXPECT_FALSE(ScheduleChanged(loaded, stored));
  struct Case {
    const char* what;
    void (*change)(ScheduleControls&);
  };
  for (const Case& c : {
           Case{"mode", [](ScheduleControls& s) { s.automatic = true; }},
           Case{"time", [](ScheduleControls& s) { s.time.minute = 5; }},
           Case{"every", [](ScheduleControls& s) { s.every = 2; }},
           Case{"daily", [](ScheduleControls& s) { s.weekly = false; }},
           Case{"load", [](ScheduleControls& s) { s.max_load = 10; }},
           Case{"idle", [](ScheduleControls& s) { s.min_idle = 10; }},
           Case{"warning", [](ScheduleControls& s) { s.warning_days = 2; }},
           Case{"weekday", [](ScheduleControls& s) { s.weekday = 5; }},
       }) {
    // Each case edits a fresh copy of the loaded controls, so exactly one field differs.
    ScheduleControls shown = loaded;
    c.change(shown);
    EXPECT_TRUE(ScheduleChanged(shown, stored)) << c.what;
  }
  // The weekday is neither shown nor saved in daily mode.
  ScheduleControls daily = loaded;
  // With a 1-day stored interval and daily every 1 the controls match; weekday 5 differs from the
  // loaded 3 but is ignored.
  stored.interval = 1;
  daily.weekly = false;
  daily.every = 1;
  daily.weekday = 5;
  EXPECT_FALSE(ScheduleChanged(daily, stored));
}

// The anchor keeps now's time of day and takes the chosen weekday in now's Monday-to-Sunday week.
// It goes back weeks - 1 weeks when that day is before now, and weeks when it is today or later.
// For example, Friday 05-08 is after Wednesday 05-06, so with 2 weeks it goes back 14 days to
// 04-24.
TEST_F(SchedulePageModel, TheWeeklyAnchorMakesTheChosenWeekdayDue) {
  const int64_t now = Local("2026-05-06 13:30:00");  // Wednesday
  struct Case {
    int weekday;
    int weeks;
    const char* anchor;
  };
  for (const Case& c : {
           Case{3, 1, "2026-04-29 13:30:00"},  // today: now is not before now, one week back
           Case{1, 1, "2026-05-04 13:30:00"},  // Monday, before now: no week back
           Case{5, 1, "2026-05-01 13:30:00"},  // Friday, after now: one week back
           Case{0, 1, "2026-05-03 13:30:00"},  // Sunday ends the Monday-to-Sunday week
           Case{1, 3, "2026-04-20 13:30:00"},  // before now: weeks - 1 back
           Case{5, 2, "2026-04-24 13:30:00"},  // after now: weeks back
       }) {
    // Comparing formatted local text keeps the wall-clock time in view and makes failures
    // readable.
    EXPECT_EQ(FormatLocalDateTime(WeeklyAnchor(now, c.weekday, c.weeks)), c.anchor)
        << c.weekday << " every " << c.weeks;
  }
}

// The anchor moves by calendar days and keeps the wall-clock time. A week back from Monday 10:00
// across the March change lands on 10:00, and two weeks back from Monday 00:30 across the October
// change lands on 00:30.
TEST_F(SchedulePageModel, TheAnchorMovesByCalendarWeeksAcrossDaylightSaving) {
  // Summer time began on Sunday 2026-03-29; a week back from Monday crosses it.
  EXPECT_EQ(FormatLocalDateTime(WeeklyAnchor(Local("2026-03-30 10:00:00"), 1, 1)),
            "2026-03-23 10:00:00");
  EXPECT_EQ(FormatLocalDateTime(WeeklyAnchor(Local("2026-10-26 00:30:00"), 1, 2)),
            "2026-10-12 00:30:00");
  // LocalWeekday numbers Sunday as 0.
  EXPECT_EQ(LocalWeekday(Local("2026-03-29 12:00:00")), 0);
}

// The saved interval is every 2 * 7 = 14 days. A changed weekly schedule is anchored at
// WeeklyAnchor(now, 1, 2): Monday 05-04 is before Wednesday now, so it goes back one week to 04-27
// 13:30.
TEST_F(SchedulePageModel, SavingWritesTheScheduleAndAnchorsAChangedWeeklyOne) {
  const int64_t now = Local("2026-05-06 13:30:00");
  StoredSchedule stored = LoadStoredSchedule();
  ScheduleControls shown = ScheduleControlsFor(stored);
  shown.automatic = false;
  shown.time = {21, 15, 0};
  shown.weekly = true;
  shown.every = 2;
  shown.weekday = 1;
  shown.max_load = 40;
  shown.min_idle = 12;
  shown.warning_days = 3;
  SaveSchedule(shown, stored, now);
  EXPECT_FALSE(GetSchedulingAutomatic());
  EXPECT_EQ(GetScheduledTime(), (TimeOfDay{21, 15, 0}));
  EXPECT_EQ(GetScheduledInterval(), 14);
  EXPECT_EQ(FormatLocalDateTime(GetLastScheduledBackup()), "2026-04-27 13:30:00");
  EXPECT_EQ(GetAutomaticMaxLoad(), 40);
  EXPECT_EQ(GetAutomaticMinIdle(), 12);
  EXPECT_EQ(GetWarningDays(), 3);
  // After a save, reloading from the parameters must show no difference from the controls that
  // were saved.
  EXPECT_FALSE(ScheduleChanged(shown, LoadStoredSchedule()));

  // Saved again a week later with nothing changed: the schedule keeps its phase.
  SetLastScheduledBackup(Local("2026-05-11 21:15:04"));  // the engine ran it
  // Unchanged controls saved a week later leave the engine-written last run in place instead of
  // re-anchoring, so the two-week phase is kept.
  stored = LoadStoredSchedule();
  SaveSchedule(ScheduleControlsFor(stored), stored, now + 7 * 86400);
  EXPECT_EQ(FormatLocalDateTime(GetLastScheduledBackup()), "2026-05-11 21:15:04");
  EXPECT_EQ(GetScheduledInterval(), 14);
}

// A daily edit that changes only the time keeps the interval and last run; changing the interval
// resets the last run to 0.
TEST_F(SchedulePageModel, SavingADailyScheduleKeepsOrResetsItsAnchor) {
  SetScheduledInterval(10);
  SetLastScheduledBackup(Local("2026-05-01 02:00:00"));
  StoredSchedule stored = LoadStoredSchedule();
  ScheduleControls shown = ScheduleControlsFor(stored);
  shown.time = {3, 0, 0};
  SaveSchedule(shown, stored, Local("2026-05-06 13:30:00"));
  EXPECT_EQ(GetScheduledInterval(), 10);
  EXPECT_EQ(FormatLocalDateTime(GetLastScheduledBackup()), "2026-05-01 02:00:00");

  stored = LoadStoredSchedule();
  shown = ScheduleControlsFor(stored);
  shown.every = 1;
  SaveSchedule(shown, stored, Local("2026-05-06 13:30:00"));
  EXPECT_EQ(GetScheduledInterval(), 1);
  EXPECT_EQ(GetLastScheduledBackup(), 0);  // a new interval counts from the next start
}

}  // namespace
}  // namespace zarn
