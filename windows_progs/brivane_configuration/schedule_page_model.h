// The Schedule tab without the toolkit: the scheduling parameters as stored and as the controls
// show them, whether they differ, and how they are saved for the engine's scheduler.
//
// A scheduled backup runs at a time of day every n days; a weekly schedule is an interval that
// is a multiple of 7 and a last scheduled backup on the chosen weekday, which anchors it.
#pragma once

#include <cstdint>

#include "core/date_text.h"

namespace zarn {

struct StoredSchedule {
  bool automatic = true;          // scheduling.automatic
  int64_t max_load = 60;          // scheduling.automatic_max_load (percent)
  int64_t min_idle = 30;          // scheduling.automatic_min_idle (minutes)
  int64_t interval = 1;           // scheduling.scheduled_interval (days)
  TimeOfDay time;                 // scheduling.scheduled_time
  int64_t last_scheduled = 0;     // scheduling.last_scheduled_backup (Unix seconds)
  int64_t warning_days = 7;       // options.warning_days
};

StoredSchedule LoadStoredSchedule();

// Ranges of the spin controls.
inline constexpr int kMaxLoadRange[2] = {0, 100};
inline constexpr int kMinIdleRange[2] = {1, 180};
inline constexpr int kEveryRange[2] = {1, 7};
inline constexpr int kWarningDaysRange[2] = {1, 30};

struct ScheduleControls {
  bool automatic = true;
  int max_load = 60;
  int min_idle = 30;
  TimeOfDay time;
  bool weekly = false;
  int every = 1;        // days, or weeks when weekly
  int weekday = 0;      // 0 Sunday ... 6 Saturday; shown and saved in weekly mode only
  int warning_days = 7;
  int64_t IntervalDays() const { return weekly ? every * 7 : every; }
  bool operator==(const ScheduleControls&) const = default;
};

// What the controls show for the stored values (each spin within its range; an interval that
// is a multiple of 7 as weeks; the weekday of the last scheduled backup in local time).
ScheduleControls ScheduleControlsFor(const StoredSchedule& stored);

// The interval spin reaches at least its range's top, and further when a stored interval does:
// an interval of 10 days shows as 10 days and is saved as it was.
int EverySpinMaximum(const ScheduleControls& controls);

// True when saving would change what the scheduler does: the mode, the time, the interval, the
// three spins, and in weekly mode the weekday.
bool ScheduleChanged(const ScheduleControls& shown, const StoredSchedule& stored);

// Writes the schedule. The interval, and with it the last scheduled backup that anchors it, is
// written only when the interval or (weekly) the weekday changed, so that saving other changes
// never shifts a running every-n-days or every-n-weeks schedule; a weekly anchor is then
// WeeklyAnchor(now, weekday, every).
void SaveSchedule(const ScheduleControls& shown, const StoredSchedule& stored, int64_t now);

// The last scheduled backup that makes a schedule of every `weeks` weeks on `weekday` fall due
// next on that weekday: now moved to that weekday within the current Monday-to-Sunday week,
// then back by weeks - 1 weeks when that lies before now, else by `weeks` weeks. Weeks are
// calendar weeks: the time of day stays across a daylight-saving change.
int64_t WeeklyAnchor(int64_t now, int weekday, int weeks);

// The local weekday of a Unix time, 0 Sunday ... 6 Saturday.
int LocalWeekday(int64_t unix_seconds);

}  // namespace zarn
