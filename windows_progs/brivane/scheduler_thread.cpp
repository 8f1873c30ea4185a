#include "brivane/scheduler_thread.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <ctime>
#include <optional>
#include <string>

#include "core/date_text.h"
#include "core/log.h"
#include "core/parameters.h"
#include "platform/clock.h"
#include "platform/last_input.h"

namespace zarn {
namespace {

constexpr int64_t kMaxIntervalDays = 100'000;

struct tm LocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local = {};
  localtime_r(&t, &local);
  return local;
}

// Local calendar dates as day numbers, so that "I days later" means the same wall-clock time
// I dates later, however long those days are across a daylight-saving change.
int64_t LocalDayNumber(const struct tm& local) {
  using namespace std::chrono;
  const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                            day{static_cast<unsigned>(local.tm_mday)}};
  return sys_days{date}.time_since_epoch().count();
}

// The moment of a local date at a wall-clock time (seconds 0). A time the date skips (the hour
// lost when summer time begins) lands just after the gap, so that day still has its backup.
int64_t LocalMoment(int64_t day_number, int hour, int minute) {
  using namespace std::chrono;
  const year_month_day date{sys_days{days{day_number}}};
  struct tm local = {};
  local.tm_year = static_cast<int>(date.year()) - 1900;
  local.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  local.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

std::string Format(const struct tm& local, const char* format) {
  char buffer[64];
  size_t n = strftime(buffer, sizeof buffer, format, &local);
  return std::string(buffer, n);
}

}  // namespace

SchedulerThread::SchedulerThread(SchedulerJobs& jobs)
    : SchedulerThread(jobs, std::make_unique<LoadMonitor>()) {}

SchedulerThread::SchedulerThread(SchedulerJobs& jobs, std::unique_ptr<LoadAverageSource> load)
    : jobs_(jobs), load_(std::move(load)) {}

SchedulerThread::~SchedulerThread() { Stop(); }

bool SchedulerThread::Start() { return thread_.Start([this] { Loop(); }); }

void SchedulerThread::RequestStop() { thread_.RequestStop(); }

void SchedulerThread::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void SchedulerThread::Loop() {
  for (;;) {
    for (int i = 0; i < kPollsPerDecision; ++i) {
      SleepUnlessStopped(kRestorePollMs);
      if (ThreadShouldStop()) return;
      jobs_.StartPendingRestore();
    }
    if (ShouldStartBackup()) jobs_.StartBackup();
  }
}

bool SchedulerThread::ShouldStartBackup() {
  const int64_t last_scheduled = GetLastScheduledBackup();
  const int64_t last_unscheduled = GetLastUnscheduledBackup();
  const int64_t now = platform::CurrentClock().NowUnix();
  if (first_call_) {
    first_call_ = false;
    SetLastUnscheduledBackup(now);
    return false;
  }
  if (IsSuspended()) return false;
  if (GetSchedulingAutomatic()) return ShouldStartAutomatic(now, last_unscheduled);
  return ShouldStartScheduled(now, last_scheduled);
}

bool SchedulerThread::ShouldStartAutomatic(int64_t now, int64_t last_unscheduled) {
  const double load = load_ ? load_->GetLoadAverage() : 0.0;
  const int64_t required = GetAutomaticMinIdle() * 60;
  int64_t idle;
  if (std::optional<int64_t> idle_ms = platform::CurrentLastInput().IdleMs()) {
    idle = *idle_ms / 1000;
  } else {
    // No sign of input at all: nobody has used the computer since it started, and the tick
    // count runs from boot.
    idle = platform::CurrentClock().TickMs() / 1000;
  }

  // A clock set back makes the elapsed time negative; that must not block backups for good.
  const int64_t elapsed = now - last_unscheduled;
  if (elapsed >= 0 && elapsed < int64_t{AUTOMATIC_BACKUP_GAP_MINUTES} * 60) return false;

  if (idle <= required && required != 0) {
    LogInfo("Automatic backup skipped because idle time is %" PRId64
            "s, but we're waiting for %" PRId64 "s",
            idle, required);
    return false;
  }
  const int64_t max_load = GetAutomaticMaxLoad();
  if (static_cast<double>(max_load) > load || max_load == 0) {
    SetLastUnscheduledBackup(now);
    return true;
  }
  LogInfo("Automatic backup skipped because load average is %.1f%%, and we're waiting for %" PRId64,
          load, max_load);
  return false;
}

bool SchedulerThread::ShouldStartScheduled(int64_t now, int64_t last_scheduled) {
  // The search below steps by the interval; below a day it would never end. Above the cap
  // (about 270 years: never, in practice) the date arithmetic would overflow.
  const int64_t interval = std::clamp<int64_t>(GetScheduledInterval(), 1, kMaxIntervalDays);
  const TimeOfDay at = GetScheduledTime();

  // Compared to the minute: N is now with its seconds set to 0.
  const struct tm now_local = LocalTime(now);
  const int64_t today = LocalDayNumber(now_local);
  const int64_t now_minute = now - now_local.tm_sec;
  struct tm now_minute_local = now_local;
  now_minute_local.tm_sec = 0;
  const std::string at_text = FormatTimeOfDay(TimeOfDay{at.hour, at.minute, 0});
  const std::string now_text = Format(now_minute_local, "%x %H:%M:%S");

  if (last_scheduled == 0 && LocalMoment(today, at.hour, at.minute) == now_minute) {
    LogWarning("Starting a scheduled backup because we hit the scheduled time (%s), but have no "
               "previous backup to base our schedule on. (%s)",
               at_text.c_str(), now_text.c_str());
    SetLastScheduledBackup(now);
    return true;
  }

  // The next due date counted from the date of the last scheduled backup. Whole intervals that
  // end before today are skipped at once; their moments all lie before now.
  int64_t due_day = LocalDayNumber(LocalTime(last_scheduled)) + interval;
  if (due_day < today) due_day += (today - due_day) / interval * interval;
  while (LocalMoment(due_day, at.hour, at.minute) < now_minute) due_day += interval;
  if (LocalMoment(due_day, at.hour, at.minute) != now_minute) return false;
  // Already started in this very minute (a start exactly on the minute).
  if (last_scheduled == now_minute) return false;

  LogWarning("Starting a scheduled (%s) backup at %s.", at_text.c_str(), now_text.c_str());
  SetLastScheduledBackup(now);
  return true;
}

}  // namespace zarn
