// Starts backups on their own, in one of two modes (scheduling.automatic):
// - automatic: when the computer has been idle (scheduling.automatic_min_idle minutes) and
//   lightly loaded (below scheduling.automatic_max_load percent) and no automatic backup
//   started in the last AUTOMATIC_BACKUP_GAP_MINUTES;
// - scheduled: at scheduling.scheduled_time every scheduling.scheduled_interval calendar days,
//   counted from the date of the last scheduled backup. A schedule missed while the engine was
//   not running is not caught up; the next start is the next due time.
// The decision is made every 20 s; in between, every 500 ms, a waiting restore is started.
// All the decision remembers lives in two parameters, so it survives restarts of the service.
#pragma once

#include <cstdint>
#include <memory>

#include "brivane/load_monitor.h"
#include "brivane/scheduler_jobs.h"
#include "core/worker_thread.h"

namespace zarn {

class SchedulerThread {
 public:
  static constexpr int64_t kRestorePollMs = 500;
  static constexpr int kPollsPerDecision = 40;

  // jobs must outlive this object. Creates the LoadMonitor, which starts sampling at once.
  explicit SchedulerThread(SchedulerJobs& jobs);
  // Reads the load from another source (tests).
  SchedulerThread(SchedulerJobs& jobs, std::unique_ptr<LoadAverageSource> load);
  // Stops the thread (request and join), then the load monitor.
  ~SchedulerThread();
  SchedulerThread(const SchedulerThread&) = delete;
  SchedulerThread& operator=(const SchedulerThread&) = delete;

  // Runs the scheduler loop on its own thread. False when it already runs or the thread could
  // not be created. Owner's thread.
  bool Start();
  // Asks the loop to end; it notices within 50 ms. Any thread; never blocks.
  void RequestStop();
  // RequestStop, then waits for the loop to end. Owner's thread.
  void Stop();

  // The backup decision. The first call after construction only stamps
  // scheduling.last_unscheduled_backup with the current time and returns false, so no
  // automatic backup starts within the gap after the service starts. Writes the stamp of the
  // backup it decides to start. Called by the loop; public for tests.
  bool ShouldStartBackup();

 private:
  void Loop();
  bool ShouldStartAutomatic(int64_t now, int64_t last_unscheduled);
  bool ShouldStartScheduled(int64_t now, int64_t last_scheduled);

  SchedulerJobs& jobs_;
  std::unique_ptr<LoadAverageSource> load_;
  bool first_call_ = true;  // loop thread only (or the test calling ShouldStartBackup)
  WorkerThread thread_;
};

}  // namespace zarn
