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

constexpr int64_t kMinutesPerDay = 24 * 60;

struct tm LocalTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local = {};
  localtime_r(&t, &local);
  return local;
}

// The local calendar date as a day number, so that "I days later" means the same wall-clock
// time I dates later however long those days are across a daylight-saving change.
int64_t LocalDayNumber(const struct tm& local) {
  using namespace std::chrono;
  const year_month_day date{year{local.tm_year + 1900}, month{static_cast<unsigned>(local.tm_mon + 1)},
                            day{static_cast<unsigned>(local.tm_mday)}};
  return sys_days{date}.time_since_epoch().count();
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
  // The search below steps by the interval; below a day it would never end.
  const int64_t interval = std::max<int64_t>(1, GetScheduledInterval());
  const TimeOfDay at = GetScheduledTime();
  const int64_t at_minute = at.hour * 60 + at.minute;

  // Compared to the minute in local wall-clock time: (day number, minute of the day).
  const struct tm now_local = LocalTime(now);
  const int64_t today = LocalDayNumber(now_local);
  const int64_t now_key = today * kMinutesPerDay + now_local.tm_hour * 60 + now_local.tm_min;
  const int64_t scheduled_today_key = today * kMinutesPerDay + at_minute;
  const std::string at_text = FormatTimeOfDay(TimeOfDay{at.hour, at.minute, 0});
  struct tm now_minute = now_local;
  now_minute.tm_sec = 0;
  const std::string now_text = Format(now_minute, "%x %H:%M:%S");

  if (last_scheduled == 0 && scheduled_today_key == now_key) {
    LogWarning("Starting a scheduled backup because we hit the scheduled time (%s), but have no "
               "previous backup to base our schedule on. (%s)",
               at_text.c_str(), now_text.c_str());
    SetLastScheduledBackup(now);
    return true;
  }

  const int64_t step = interval * kMinutesPerDay;
  int64_t due_key = (LocalDayNumber(LocalTime(last_scheduled)) + interval) * kMinutesPerDay + at_minute;
  if (due_key < now_key) due_key += (now_key - due_key + step - 1) / step * step;
  if (due_key != now_key) return false;
  // Already started in this very minute (a start exactly on the minute).
  if (last_scheduled == now - now_local.tm_sec) return false;

  LogWarning("Starting a scheduled (%s) backup at %s.", at_text.c_str(), now_text.c_str());
  SetLastScheduledBackup(now);
  return true;
}

}  // namespace zarn
