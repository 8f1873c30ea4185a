// The job control the scheduler drives: the engine's command server plugs in its StartBackup
// and StartPendingRestore; tests plug in a recorder.
#pragma once

namespace zarn {

class SchedulerJobs {
 public:
  virtual ~SchedulerJobs() = default;
  // Starts a backup run unless one is running (which it refuses with its own warning).
  virtual void StartBackup() = 0;
  // Starts the oldest waiting restore request unless a restore is running or none waits.
  virtual void StartPendingRestore() = 0;
};

}  // namespace zarn
