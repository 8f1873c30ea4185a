/*
 * Tests the scheduler thread's choice of whether to start a backup, in automatic and in scheduled
 * mode, and its polling loop. The fixture swaps the time zone, registry, clock and last-input
 * source for in-memory fakes through scoped overrides. It sets a permissive automatic set-up and
 * gives each scheduler a fake load source and a jobs object that records calls. Tests call
 * ShouldStartBackup directly, after a first call that only stamps the service start, and check the
 * answer, the stored last-backup time and captured log lines. The loop test runs the real thread
 * on the fake clock, and the jobs callback stops it after two backups.
 */
#include "brivane/scheduler_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/date_text.h"
#include "core/parameters.h"
#include "platform/clock.h"
#include "platform/last_input.h"
#include "platform/registry.h"
#include "support/log_capture.h"
#include "support/scoped_time_zone.h"

namespace zarn {
namespace {

// Seconds in a minute; times here are Unix seconds unless the name or the clock call says
// milliseconds.
constexpr int64_t kMinute = 60;

using testing::ScopedTimeZone;

// Load source whose value the test sets through a shared atomic; the pointee must outlive this
// object, which holds for the fixture's load_ member.
class FakeLoad : public LoadAverageSource {
 public:
  explicit FakeLoad(std::atomic<double>* load) : load_(load) {}
  // Read through an atomic because the scheduler thread may call this while the test thread owns
  // and writes the value.
  double GetLoadAverage() override { return load_->load(); }

 private:
  std::atomic<double>* load_;
};

// Records when each job was asked for, on the tick count; can end the loop after a number of
// backups.
class RecordingJobs : public SchedulerJobs {
 public:
  // Stamps with the fake clock's tick count, so the loop test can compare call times exactly
  // against poll and gap arithmetic.
  void StartBackup() override {
    std::lock_guard<std::mutex> guard(lock);
    backups.push_back(platform::CurrentClock().TickMs());
    // With the default of -1 this never matches, because the size is at least 1 after the push;
    // with no scheduler attached nothing is stopped.
    if (static_cast<int>(backups.size()) == stop_after_backups && scheduler) {
      scheduler->RequestStop();
      // Notified under the same mutex the waiter's predicate reads backups with, so the wake-up
      // cannot slip in between the predicate check and the wait.
      done.notify_all();
    }
  }
  void StartPendingRestore() override {
    std::lock_guard<std::mutex> guard(lock);
    restores.push_back(platform::CurrentClock().TickMs());
  }

  std::mutex lock;
  std::condition_variable done;
  std::vector<int64_t> backups;
  std::vector<int64_t> restores;
  // Number of backups after which the loop is asked to stop; -1 disables this.
  int stop_after_backups = -1;
  // Not owned; set only by the loop test, and the scheduler must outlive the calls.
  SchedulerThread* scheduler = nullptr;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest() {
    clock_.Advance(2 * 3600 * 1000);  // the tick count (time since boot) is 2 h 16 min 40 s
    // A permissive automatic set-up; each test narrows it.
    SetConfigured(true);
    // Minimum idle is in minutes (30 becomes 1800 s in the skip messages); 31 minutes of idle and
    // a load of 10 pass both checks.
    SetSchedulingAutomatic(true);
    SetAutomaticMinIdle(30);
    SetAutomaticMaxLoad(60);
    idle_.SetIdleMs(31 * kMinute * 1000);
    load_ = 10.0;
  }

  // Local wall-clock text in the test's zone as Unix seconds.
  static int64_t Local(const char* text) {
    // A text that fails to parse is reported with the text itself and turns into 0, so the case
    // fails instead of throwing.
    std::optional<int64_t> t = ParseLocalDateTime(text);
    EXPECT_TRUE(t.has_value()) << text;
    return t.value_or(0);
  }
  // The fake clock takes milliseconds, so seconds are scaled by 1000.
  void SetNow(int64_t unix_seconds) { clock_.SetNowUnixMs(unix_seconds * 1000); }
  int64_t Now() { return clock_.NowUnix(); }

  // A scheduler whose start-up decision has been made at the current time.
  std::unique_ptr<SchedulerThread> StartedScheduler() {
    // The first decision always returns false and stamps the start, so callers get a scheduler
    // whose next call makes a real decision.
    auto scheduler = NewScheduler();
    EXPECT_FALSE(scheduler->ShouldStartBackup());
    return scheduler;
  }
  std::unique_ptr<SchedulerThread> NewScheduler() {
    return std::make_unique<SchedulerThread>(jobs_, std::make_unique<FakeLoad>(&load_));
  }

  // Members are built in declaration order, so each override is built after the fake it points to
  // and destroyed before it. The zone comes first so Local() parses in it.
  ScopedTimeZone zone_{"Europe/Berlin"};
  platform::MemoryRegistry registry_;
  platform::ScopedRegistryOverride use_registry_{registry_};
  platform::FakeClock clock_{1'780'000'000'000};  // June 2026
  platform::ScopedClockOverride use_clock_{clock_};
  platform::FakeLastInput idle_;
  platform::ScopedLastInputOverride use_idle_{idle_};
  std::atomic<double> load_{0.0};
  RecordingJobs jobs_;
};

// An old automatic backup from 10 h ago would allow a start, but the first decision replaces it
// with the current time.
TEST_F(SchedulerTest, FirstDecisionOnlyStampsTheServiceStart) {
  SetLastUnscheduledBackup(Now() - 10 * 3600);
  auto scheduler = NewScheduler();
  EXPECT_FALSE(scheduler->ShouldStartBackup());
  EXPECT_EQ(GetLastUnscheduledBackup(), Now());

  // Everything else allows a backup, but the gap now counts from the service start.
  clock_.Advance(20'000);
  EXPECT_FALSE(scheduler->ShouldStartBackup());
  // 20 s plus (gap minus 20 s) is exactly the gap since the stamp, and a gap of exactly its length
  // already allows a backup, as the "gap just over" case also shows.
  clock_.Advance((AUTOMATIC_BACKUP_GAP_MINUTES * kMinute - 20) * 1000);
  EXPECT_TRUE(scheduler->ShouldStartBackup());
  EXPECT_EQ(GetLastUnscheduledBackup(), Now());
}

TEST_F(SchedulerTest, FirstDecisionIsFalseInScheduledModeToo) {
  SetSchedulingAutomatic(false);
  // The schedule matches the current minute, yet only the second call starts, so the start-up call
  // does not use up the scheduled minute.
  SetScheduledTime(LocalTimeOfDay(Now()));
  testing::LogCapture log;
  auto scheduler = NewScheduler();
  EXPECT_FALSE(scheduler->ShouldStartBackup());  // would hit the schedule otherwise
  EXPECT_TRUE(scheduler->ShouldStartBackup());
}

TEST_F(SchedulerTest, AutomaticModeDecisions) {
  struct Case {
    const char* what;
    int64_t min_idle_minutes;
    int64_t max_load;
    std::optional<int64_t> idle_seconds;  // nullopt: the system cannot tell
    double load;
    int64_t since_last_minutes;  // since the last automatic backup
    bool suspended;
    bool configured;
    bool expected;
    const char* info;  // the informational line, when one is expected
  } cases[] = {
      {"idle and light", 30, 60, 31 * 60, 10.0, 121, false, true, true, nullptr},
      {"within the gap", 30, 60, 31 * 60, 10.0, 119, false, true, false, nullptr},
      {"gap just over", 30, 60, 31 * 60, 10.0, 120, false, true, true, nullptr},
      {"clock set back", 30, 60, 31 * 60, 10.0, -60, false, true, true, nullptr},
      {"idle exactly the minimum", 30, 60, 30 * 60, 10.0, 121, false, true, false,
       "Automatic backup skipped because idle time is 1800s, but we're waiting for 1800s"},
      {"in use", 30, 60, 5, 10.0, 121, false, true, false,
       "Automatic backup skipped because idle time is 5s, but we're waiting for 1800s"},
      {"no idle required", 0, 60, 0, 10.0, 121, false, true, true, nullptr},
      {"load at the maximum", 30, 60, 31 * 60, 60.0, 121, false, true, false,
       "Automatic backup skipped because load average is 60.0%, and we're waiting for 60"},
      {"load just below", 30, 60, 31 * 60, 59.9, 121, false, true, true, nullptr},
      {"load test off, monitor still warming up", 30, 0, 31 * 60, 100.0, 121, false, true, true,
       nullptr},
      {"suspended", 30, 60, 31 * 60, 10.0, 121, true, true, false, nullptr},
      // The run itself refuses and records that; the decision does not look.
      {"not configured", 30, 60, 31 * 60, 10.0, 121, false, false, true, nullptr},
      // No input source: idle since boot, 8200 s on this clock.
      {"no input source", 30, 60, std::nullopt, 10.0, 121, false, true, true, nullptr},
      {"no input source, short uptime", 180, 60, std::nullopt, 10.0, 121, false, true, false,
       "Automatic backup skipped because idle time is 8200s, but we're waiting for 10800s"},
  };
  // Each case gets a new scheduler whose start-up stamp is overwritten below, so the gap is
  // measured from the case's own last time.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto scheduler = StartedScheduler();
    // Capture begins after the start-up decision, and the info threshold lets the skip lines
    // through, so only this decision's lines are compared.
    testing::LogCapture log;
    SetLogThreshold(LOG_INFO);
    SetAutomaticMinIdle(c.min_idle_minutes);
    SetAutomaticMaxLoad(c.max_load);
    idle_.SetIdleMs(c.idle_seconds ? std::optional<int64_t>(*c.idle_seconds * 1000) : std::nullopt);
    load_ = c.load;
    SetSuspended(c.suspended);
    SetConfigured(c.configured);
    // A negative number of minutes puts the last backup in the future, which the "clock set back"
    // case expects to allow a backup.
    const int64_t last = Now() - c.since_last_minutes * kMinute;
    SetLastUnscheduledBackup(last);

    // By the table, idle must be strictly above the minimum and load strictly below the maximum. A
    // minimum idle of 0 or a maximum load of 0 turns that check off, and suspension blocks the
    // backup.
    EXPECT_EQ(scheduler->ShouldStartBackup(), c.expected);
    // Only a start restamps the last automatic backup; a skip leaves the stored value alone.
    EXPECT_EQ(GetLastUnscheduledBackup(), c.expected ? Now() : last);
    if (c.info) {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.info});
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
}

TEST_F(SchedulerTest, ScheduledModeDecisions) {
  struct Case {
    const char* what;
    const char* last;  // nullptr: never
    int64_t interval_days;
    TimeOfDay at;
    const char* now;
    bool expected;
  } cases[] = {
      {"daily, due this minute", "2026-06-09 02:00:17", 1, {2, 0, 0}, "2026-06-10 02:00:05", true},
      {"daily, a minute early", "2026-06-09 02:00:17", 1, {2, 0, 0}, "2026-06-10 01:59:59", false},
      {"daily, a minute late", "2026-06-09 02:00:17", 1, {2, 0, 0}, "2026-06-10 02:01:00", false},
      {"missed while off: no catch-up", "2026-06-08 02:00:17", 1, {2, 0, 0}, "2026-06-10 09:00:00", false},
      {"missed while off: next due time", "2026-06-08 02:00:17", 1, {2, 0, 0}, "2026-06-11 02:00:10", true},
      {"every 3 days, off-cycle day", "2026-06-07 02:00:17", 3, {2, 0, 0}, "2026-06-11 02:00:10", false},
      {"every 3 days, on cycle", "2026-06-07 02:00:17", 3, {2, 0, 0}, "2026-06-13 02:00:10", true},
      // A weekly schedule is anchored by the weekday of the last backup (Mondays here).
      {"weekly, the chosen weekday", "2026-06-01 00:00:00", 7, {20, 0, 0}, "2026-06-15 20:00:30", true},
      {"weekly, the next day", "2026-06-01 00:00:00", 7, {20, 0, 0}, "2026-06-16 20:00:30", false},
      {"never backed up, at the time", nullptr, 1, {2, 0, 0}, "2026-06-10 02:00:40", true},
      {"never backed up, other time", nullptr, 1, {2, 0, 0}, "2026-06-10 02:01:00", false},
      // Intervals below a day count as one day.
      {"interval 0", "2026-06-09 02:00:17", 0, {2, 0, 0}, "2026-06-10 02:00:05", true},
      {"interval negative", "2026-06-09 02:00:17", -3, {2, 0, 0}, "2026-06-10 02:00:05", true},
      {"interval 0, not due", "2026-06-09 02:00:17", 0, {2, 0, 0}, "2026-06-10 03:00:05", false},
      {"interval beyond any date", "2026-06-09 02:00:17", INT64_MAX, {2, 0, 0}, "2026-06-10 02:00:05",
       false},
      // Days are calendar days: across a daylight-saving change the wall-clock time holds.
      {"spring forward", "2026-03-28 04:00:10", 1, {4, 0, 0}, "2026-03-29 04:00:05", true},
      {"spring forward, an hour later", "2026-03-28 04:00:10", 1, {4, 0, 0}, "2026-03-29 05:00:05", false},
      {"fall back", "2026-10-24 04:00:10", 1, {4, 0, 0}, "2026-10-25 04:00:05", true},
      {"fall back, an hour earlier", "2026-10-24 04:00:10", 1, {4, 0, 0}, "2026-10-25 03:00:05", false},
      {"weekly across the change", "2026-03-23 04:00:10", 7, {4, 0, 0}, "2026-03-30 04:00:05", true},
      {"missed days across the change", "2026-03-20 04:00:10", 1, {4, 0, 0}, "2026-03-30 04:00:05", true},
      {"missed days across the change, an hour later", "2026-03-20 04:00:10", 1, {4, 0, 0},
       "2026-03-30 05:00:05", false},
      // A time the spring change skips falls just after the gap.
      {"time skipped by the change", "2026-03-28 02:30:10", 1, {2, 30, 0}, "2026-03-29 03:30:05", true},
  };
  testing::LogCapture log;  // the start lines are checked below
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each scheduler starts at midday in winter, away from every scheduled time in the table, so
    // its start-up call cannot interfere with the case.
    SetNow(Local("2026-01-01 12:00:00"));
    auto scheduler = StartedScheduler();
    SetSchedulingAutomatic(false);
    SetScheduledInterval(c.interval_days);
    SetScheduledTime(c.at);
    // A case with no last backup stores 0, which the scheduler treats as having no history.
    const int64_t last = c.last ? Local(c.last) : 0;
    SetLastScheduledBackup(last);
    SetNow(Local(c.now));

    // By the table, a start happens only inside the scheduled minute, on a calendar day a whole
    // number of intervals after the last backup's day. Missed days are not caught up, and an
    // interval too large for any date never comes due.
    EXPECT_EQ(scheduler->ShouldStartBackup(), c.expected);
    EXPECT_EQ(GetLastScheduledBackup(), c.expected ? Now() : last);
  }
}

TEST_F(SchedulerTest, ScheduledBackupStartsOnceInItsMinuteAndLogsIt) {
  SetSchedulingAutomatic(false);
  SetScheduledTime({2, 0, 0});
  SetNow(Local("2026-06-10 01:59:30"));
  auto scheduler = StartedScheduler();
  SetLastScheduledBackup(Local("2026-06-09 02:00:17"));
  testing::LogCapture log;

  const struct {
    const char* now;
    bool expected;
  } decisions[] = {
      {"2026-06-10 01:59:50", false}, {"2026-06-10 02:00:05", true},  {"2026-06-10 02:00:25", false},
      {"2026-06-10 02:00:45", false}, {"2026-06-11 02:00:05", true},
  };
  for (const auto& d : decisions) {
    SetNow(Local(d.now));
    // 02:00:05 starts; 02:00:25 and 02:00:45 are in the same minute and are refused, because the
    // start was stored; the next day's minute starts again.
    EXPECT_EQ(scheduler->ShouldStartBackup(), d.expected) << d.now;
  }
  // The stored time is the moment of the decision, 02:00:05, not the due minute.
  EXPECT_EQ(GetLastScheduledBackup(), Local("2026-06-11 02:00:05"));
  // Each log line shows the scheduled minute, 02:00:00, rather than the seconds at which the
  // decision ran.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "Warning: Starting a scheduled (02:00:00) backup at 06/10/26 02:00:00.",
                             "Warning: Starting a scheduled (02:00:00) backup at 06/11/26 02:00:00.",
                         }));
}

TEST_F(SchedulerTest, TimeThatOccursTwiceInAutumnStartsOneBackup) {
  SetSchedulingAutomatic(false);
  SetScheduledTime({2, 30, 0});
  auto scheduler = StartedScheduler();
  SetLastScheduledBackup(Local("2026-10-24 02:30:10"));
  const int64_t before = Local("2026-10-25 01:30:00");  // summer time still
  int started = 0;
  // 02:30 summer time is an hour after `before`, 02:30 winter time two hours after.
  for (int64_t offset : {3600 + 5, 3600 + 25, 7200 + 5, 7200 + 25}) {
    SetNow(before + offset);
    if (scheduler->ShouldStartBackup()) ++started;
  }
  // Four decisions, two in each occurrence of 02:30; only one may start across both.
  EXPECT_EQ(started, 1);
}

// The fixture's registry is empty, so there is no last scheduled backup to measure the interval
// from.
TEST_F(SchedulerTest, FirstScheduledBackupWithoutHistoryIsLogged) {
  SetSchedulingAutomatic(false);
  SetScheduledTime({2, 30, 0});
  SetNow(Local("2026-06-10 02:29:30"));
  auto scheduler = StartedScheduler();
  testing::LogCapture log;
  SetNow(Local("2026-06-10 02:30:12"));
  EXPECT_TRUE(scheduler->ShouldStartBackup());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Warning: Starting a scheduled backup because we hit the scheduled time "
                             "(02:30:00), but have no previous backup to base our schedule on. "
                             "(06/10/26 02:30:00)"});
  // Twenty seconds later, in the same minute, the stored start refuses a second backup.
  SetNow(Local("2026-06-10 02:30:32"));
  EXPECT_FALSE(scheduler->ShouldStartBackup());
}

TEST_F(SchedulerTest, SuspendHoldsScheduledBackups) {
  SetSchedulingAutomatic(false);
  SetScheduledTime({2, 0, 0});
  auto scheduler = StartedScheduler();
  SetLastScheduledBackup(Local("2026-06-09 02:00:17"));
  SetSuspended(true);
  SetNow(Local("2026-06-10 02:00:05"));
  EXPECT_FALSE(scheduler->ShouldStartBackup());
  // The suspended decision also leaves the last scheduled backup unchanged.
  EXPECT_EQ(GetLastScheduledBackup(), Local("2026-06-09 02:00:17"));
}

// The loop on a fake clock: restores every 500 ms, a decision after every 40 of them, and in
// automatic mode a backup 120 minutes after the start-up decision and every 120 minutes after.
TEST_F(SchedulerTest, LoopPacing) {
  // Both limits set to 0 turn off the idle and load checks, so only the gap decides when backups
  // start.
  SetAutomaticMinIdle(0);
  SetAutomaticMaxLoad(0);
  const int64_t start = clock_.TickMs();
  auto scheduler = NewScheduler();
  // Attaching the scheduler lets the second StartBackup call request the stop from inside the
  // loop.
  jobs_.scheduler = scheduler.get();
  jobs_.stop_after_backups = 2;
  ASSERT_TRUE(scheduler->Start());
  {
    std::unique_lock<std::mutex> guard(jobs_.lock);
    // The predicate guards against spurious wake-ups and against the notify arriving before this
    // wait begins.
    jobs_.done.wait(guard, [&] { return jobs_.backups.size() >= 2; });
  }
  scheduler->Stop();

  // 40 polls of 500 ms make one decision every 20 000 ms.
  const int64_t decision_ms = SchedulerThread::kPollsPerDecision * SchedulerThread::kRestorePollMs;
  const int64_t gap_ms = AUTOMATIC_BACKUP_GAP_MINUTES * kMinute * 1000;
  // The first decision (20 s in) stamps the start; the gap counts from there.
  EXPECT_EQ(jobs_.backups,
            (std::vector<int64_t>{start + decision_ms + gap_ms, start + decision_ms + 2 * gap_ms}));
  // With a 120-minute gap: (20 000 + 2 × 7 200 000) / 500 = 28 840 restore polls up to the second
  // backup.
  ASSERT_EQ(jobs_.restores.size(), static_cast<size_t>((decision_ms + 2 * gap_ms) / 500));
  // The i-th restore lands at start + 500·(i+1), so the loop sleeps before its first poll instead
  // of polling at once.
  for (size_t i = 0; i < jobs_.restores.size(); ++i)
    ASSERT_EQ(jobs_.restores[i], start + 500 * static_cast<int64_t>(i + 1)) << i;
  // Nothing but sleeping moved the clock: the loop waits, it does not spin.
  EXPECT_EQ(clock_.TotalSleptMs(), jobs_.backups.back() - start);
}

// Runs on the real clock, with a scheduler built without a fake load source.
TEST(SchedulerThreadRealTest, StopEndsTheLoopAndTheLoadMonitor) {
  platform::MemoryRegistry registry;
  platform::ScopedRegistryOverride use_registry(registry);
  RecordingJobs jobs;
  SchedulerThread scheduler(jobs);
  ASSERT_TRUE(scheduler.Start());
  // A second Start on a running scheduler reports failure.
  EXPECT_FALSE(scheduler.Start());
  scheduler.Stop();
  // A second Stop on a stopped scheduler must return without hanging or crashing.
  scheduler.Stop();
}

}  // namespace
}  // namespace zarn
