// The engine application: brings the engine up (log file, backup privilege, network, state
// database, volume map, stale prepared files, then the long-lived workers) and takes it down.
// Stale prepared files are cleared before any worker starts, so never a new job's.
//
// Long-lived workers, started in this order: the filter-log updater, the StatusPipeServer (its
// queue becomes the engine's status queue), the CommandPipeServer, the LoginPipeServer, the
// RestorePipeServer and the scheduler (given the job control). StopWorkers stops every one of them, and any running job,
// and joins them all: after it no engine thread is left.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "brivane/command_pipe_server.h"
#include "brivane/engine_components.h"
#include "brivane/job_control.h"
#include "brivane/login_pipe_server.h"
#include "brivane/restore_pipe_server.h"
#include "brivane/status_pipe_server.h"
#include "core/worker_thread.h"

namespace zarn {

// OpenLogFile is tried this many times in all before start-up gives up.
inline constexpr int kLogFileAttempts = 21;

class BackupServiceApp {
 public:
  explicit BackupServiceApp(EngineComponents components);
  // Runs StopWorkers when OnInit succeeded and nobody stopped the engine.
  ~BackupServiceApp();
  BackupServiceApp(const BackupServiceApp&) = delete;
  BackupServiceApp& operator=(const BackupServiceApp&) = delete;

  // Engine start-up, once. False, with nothing left running, when the log file never opened
  // or the state database cannot be made usable ("Failed to prepare the state database").
  bool OnInit();
  // Engine shut-down: disables the backup privilege, then stops and joins the scheduler, the
  // command, login and restore servers, the running jobs, the filter-log updater and the status
  // server.
  // Idempotent; any thread but the workers'.
  void StopWorkers();
  // Returns once StopWorkers has run.
  void MainLoop();

  // Null before OnInit.
  MessageQueue* status_queue();
  JobControl* jobs() { return jobs_.get(); }

 private:
  EngineComponents components_;
  std::mutex lifecycle_lock_;
  bool started_ = false;
  bool stopped_ = false;
  std::condition_variable stopped_signal_;

  WorkerThread filter_log_updater_;
  std::unique_ptr<StatusPipeServer> status_server_;
  std::unique_ptr<JobControl> jobs_;
  std::unique_ptr<CommandPipeServer> command_server_;
  std::unique_ptr<LoginPipeServer> login_server_;
  std::unique_ptr<RestorePipeServer> restore_server_;
  WorkerThread scheduler_;
};

// The application of this process (set while RunBackupServiceApp runs), or null.
BackupServiceApp* TheBackupServiceApp();
// The engine's status queue while the engine runs, or null.
MessageQueue* EngineStatusQueue();

// The application's run: creates it, runs OnInit, calls on_started, then the main loop until
// StopWorkers. 0 after a stop; 1 when start-up failed.
int RunBackupServiceApp(EngineComponents components, const std::function<void()>& on_started);

}  // namespace zarn
