/*
 * Converts the scheduling parameters between their stored form and the Schedule tab's control
 * values, decides whether the shown values differ, writes them back, and computes a weekly anchor.
 * LoadStoredSchedule reads the parameters raw. ScheduleControlsFor clamps them and splits the
 * interval into days or weeks. ScheduleChanged and SaveSchedule compare the controls against that
 * raw load. Calendar arithmetic uses local time through localtime_r and mktime.
 */
#include "brivane_configuration/schedule_page_model.h"

#include <algorithm>
#include <ctime>

#include "core/parameters.h"

namespace zarn {
namespace {

// For example, 250 with {0, 100} gives 100 and -5 gives 0, so the narrowing to int cannot
// overflow.
int Clamp(int64_t value, const int (&range)[2]) {
  return static_cast<int>(std::clamp<int64_t>(value, range[0], range[1]));
}

std::tm LocalTm(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The same wall-clock time `days` calendar days later (earlier when negative).
int64_t AddCalendarDays(int64_t unix_seconds, int days) {
  std::tm tm = LocalTm(unix_seconds);
  tm.tm_mday += days;
  // mktime normalises the overflowing day, e.g. the 30th plus 5 in a 31-day month becomes the 4th.
  // A tm_isdst of -1 lets it pick the new date's daylight saving, so 09:00 stays 09:00.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm));
}

}  // namespace

StoredSchedule LoadStoredSchedule() {
  StoredSchedule s;
  s.automatic = GetSchedulingAutomatic();
  s.max_load = GetAutomaticMaxLoad();
  s.min_idle = GetAutomaticMinIdle();
  s.interval = GetScheduledInterval();
  s.time = GetScheduledTime();
  s.last_scheduled = GetLastScheduledBackup();
  s.warning_days = GetWarningDays();
  return s;
}

ScheduleControls ScheduleControlsFor(const StoredSchedule& stored) {
  ScheduleControls c;
  c.automatic = stored.automatic;
  c.max_load = Clamp(stored.max_load, kMaxLoadRange);
  c.min_idle = Clamp(stored.min_idle, kMinIdleRange);
  c.time = stored.time;
  // An interval of 0 or less counts as 1 day. For example, 14 becomes 2 weeks, 7 becomes one week
  // and 10 stays ten days; the cap keeps the cast to int in range.
  const int64_t days = std::max<int64_t>(stored.interval, 1);
  c.weekly = days % 7 == 0;
  c.every = static_cast<int>(std::min<int64_t>(c.weekly ? days / 7 : days, 0x7fffffff));
  c.weekday = LocalWeekday(stored.last_scheduled);
  c.warning_days = Clamp(stored.warning_days, kWarningDaysRange);
  return c;
}

int EverySpinMaximum(const ScheduleControls& controls) {
  return std::max(kEveryRange[1], controls.every);
}

bool ScheduleChanged(const ScheduleControls& shown, const StoredSchedule& stored) {
  if (shown.automatic != stored.automatic) return true;
  if (!(shown.time == stored.time)) return true;
  if (shown.IntervalDays() != stored.interval) return true;
  if (shown.max_load != stored.max_load) return true;
  if (shown.min_idle != stored.min_idle) return true;
  if (shown.warning_days != stored.warning_days) return true;
  // A different weekday counts only in weekly mode, where it moves the anchor.
  return shown.weekly && shown.weekday != LocalWeekday(stored.last_scheduled);
}

void SaveSchedule(const ScheduleControls& shown, const StoredSchedule& stored, int64_t now) {
  // The engine's scheduler may read between these writes: the mode goes last, so that it never
  // sees the new mode with the old time (a run at once when that time has passed).
  SetScheduledTime(shown.time);
  const int64_t days = shown.IntervalDays();
  if (shown.weekly) {
    // The weekly anchor is rewritten only together with the interval. In daily mode last_scheduled
    // stays as it was.
    if (days != stored.interval || shown.weekday != LocalWeekday(stored.last_scheduled)) {
      SetScheduledInterval(days);
      SetLastScheduledBackup(WeeklyAnchor(now, shown.weekday, shown.every));
    }
  } else if (days != stored.interval) {
    SetScheduledInterval(days);
  }
  SetAutomaticMaxLoad(shown.max_load);
  SetAutomaticMinIdle(shown.min_idle);
  SetWarningDays(shown.warning_days);
  SetSchedulingAutomatic(shown.automatic);
}

int64_t WeeklyAnchor(int64_t now, int weekday, int weeks) {
  const std::tm today = LocalTm(now);
  // Weekdays become offsets from Monday, with Sunday as 6. For example, now is Wednesday 10:00 and
  // the target is Monday: the shift is -2, and Monday 10:00 lies before now. With weeks 1, back is
  // then 0, so Monday is the anchor and the next run falls due the following Monday.
  const int from_monday = (today.tm_wday + 6) % 7;
  const int target_from_monday = (weekday % 7 + 7 + 6) % 7;
  const int shift = target_from_monday - from_monday;
  // The same day is the current moment itself, whatever the zone does within the day.
  const int64_t anchor = shift == 0 ? now : AddCalendarDays(now, shift);
  const int back = anchor < now ? weeks - 1 : weeks;
  return back == 0 ? anchor : AddCalendarDays(anchor, -7 * back);
}

int LocalWeekday(int64_t unix_seconds) { return LocalTm(unix_seconds).tm_wday; }

}  // namespace zarn
