// Admission of the engine's jobs: one backup and one restore at a time.
//
// BackupSlot and RestoreSlot are counting semaphores with initial and maximum count 1, only ever
// taken without waiting: taken by StartBackup / StartPendingRestore, given back by the job's
// thread as the last thing it does. Stopping a job asks its thread to stop and joins it.
//
// Every operation may be called from any thread (command listeners, the scheduler, the service
// control handler) at the same time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <semaphore>

#include "brivane/engine_components.h"
#include "brivane/scheduler_jobs.h"
#include "core/message_queue.h"
#include "core/worker_thread.h"

namespace zarn {

class JobControl : public SchedulerJobs {
 public:
  // status is the engine's status queue; it must outlive this object.
  JobControl(MessageQueue& status, std::function<void(MessageQueue&)> run_backup,
             std::function<void(RestoreJob&, MessageQueue&)> run_restore);
  // Stops and joins whatever job still runs.
  ~JobControl() override;
  JobControl(const JobControl&) = delete;
  JobControl& operator=(const JobControl&) = delete;

  // Starts a backup run unless one runs ("Attempted to start backup while already running").
  void StartBackup() override;
  // Asks the running backup to stop and waits until its thread has ended; with none running
  // logs "Attempted to stop backup while not running".
  void StopBackup();
  // The same for the restore ("Attempted to stop restore while not running").
  void StopRestore();
  // Starts the oldest pending restore request unless a restore runs, as the user who asked for
  // it. A request that did not come through the restore pipe, or whose rows no longer agree with
  // what was asked, is ended with RESULT_RESTORE_REFUSED instead (restore_intake.h). A request
  // whose data key cannot be had stays pending; its error is logged once, not at every call.
  void StartPendingRestore() override;
  // Stops and joins both jobs (quietly when none runs).
  void StopAll();

  bool BackupRunning();
  bool RestoreRunning();

 private:
  struct Job {
    std::counting_semaphore<1> slot{1};
    std::mutex lock;  // orders the slot and the current thread together
    std::shared_ptr<WorkerThread> current;
    std::mutex join_lock;  // one stopper joins at a time
  };
  // Takes the slot and starts body on a new thread that gives the slot back at its end.
  // False when the slot is taken.
  bool Launch(Job& job, std::function<void()> body);
  // Returns true when a job was running (and has now ended).
  bool StopJob(Job& job);
  bool Running(Job& job);

  MessageQueue& status_;
  std::function<void(MessageQueue&)> run_backup_;
  std::function<void(RestoreJob&, MessageQueue&)> run_restore_;
  Job backup_;
  Job restore_;
  std::mutex pending_error_lock_;
  int64_t pending_error_logged_for_ = 0;  // restore id whose waiting was last logged
};

}  // namespace zarn
