#include "brivane/engine_components.h"

#include "brivane/backup_thread.h"
#include "brivane/filter_log_services.h"
#include "brivane/job_control.h"
#include "brivane/login_thread.h"
#include "brivane/prepared_file.h"
#include "brivane/restore_intake.h"
#include "brivane/restore_thread.h"
#include "brivane/scheduler_thread.h"
#include "brivane/ssl_socket.h"
#include "core/filter_log_updater.h"
#include "core/log_file.h"
#include "core/stored_manifest_layout.h"
#include "core/state_database.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"
#include "platform/process_memory.h"

namespace zarn {

namespace {
// A stop request wakes the sleep at once; this is only how often the idle thread looks round.
constexpr int64_t kIdleWaitMs = 5000;
}  // namespace

void IdleUntilStopped() {
  while (!ThreadShouldStop()) SleepUnlessStopped(kIdleWaitMs);
}

EngineComponents DefaultEngineComponents() {
  EngineComponents c;
  c.open_log_file = [](int threshold) { return OpenLogFile(threshold); };
  c.init_network = [] { return InitNetwork(); };
  c.open_state_database = [] { return OpenStateDatabase(); };
  c.enumerate_mount_points = [] { EnumerateMountPoints(); };
  c.clean_prepared_files = [] { CleanPreparedFiles(); };
  c.filter_log_updater = RunFilterLogUpdater;
  c.scheduler = [](JobControl& jobs) {
    SchedulerThread scheduler(jobs);
    scheduler.Start();
    IdleUntilStopped();
    scheduler.Stop();
  };
  // What each run's store leaves known of the manifest row for the next, held as long as the
  // engine's components; runs take turns.
  auto stored_layout = std::make_shared<StoredManifestLayout>();
  c.run_backup = [stored_layout](MessageQueue& status) {
    BackupRunServices services;
    services.stored_layout = stored_layout.get();
    // The run's own pass over the watcher's log: the same device and engine services as the
    // long-lived updater, without the lock, which the run already holds.
    services.update_filter_log = [](const FilterLogManifest* manifest) {
      DeviceFilterControl control;
      EngineFilterLogEnvironment environment;
      FilterLogUpdater updater(control, environment);
      return updater.UpdateFilterLog(/*take_lock=*/false, manifest);
    };
    BackupThread(status, std::move(services)).Run();
    // What the run freed (manifest, path sets, fragments) must not stay resident until the next.
    platform::ReturnFreedMemory();
  };
  // Job control gives the restore slot back itself, so the thread gets none.
  c.run_restore = [](RestoreJob& job, MessageQueue& status) {
    RestoreThread thread(job.restore_id, job.machine_id, job.key, std::move(job.items), &status,
                         nullptr, job.requester, std::move(job.slice), std::move(job.carry));
    thread.Entry();
    job.paused = thread.Paused();
    if (job.paused) job.carry = thread.Carry();
    platform::ReturnFreedMemory();
  };
  c.serve_login = ServeLoginRequest;
  c.accept_restore_request = AcceptRestoreRequest;
  c.admit_pipe_client = [](platform::PipeConnection& connection) {
    return platform::PeerIsRootOrZarnMember(connection);
  };
  return c;
}

EngineComponents WithDefaults(EngineComponents components) {
  EngineComponents d = DefaultEngineComponents();
  auto fill = [](auto& hook, auto& fallback) {
    if (!hook) hook = std::move(fallback);
  };
  fill(components.open_log_file, d.open_log_file);
  fill(components.init_network, d.init_network);
  fill(components.open_state_database, d.open_state_database);
  fill(components.enumerate_mount_points, d.enumerate_mount_points);
  fill(components.clean_prepared_files, d.clean_prepared_files);
  fill(components.filter_log_updater, d.filter_log_updater);
  fill(components.scheduler, d.scheduler);
  fill(components.run_backup, d.run_backup);
  fill(components.run_restore, d.run_restore);
  fill(components.serve_login, d.serve_login);
  fill(components.accept_restore_request, d.accept_restore_request);
  fill(components.admit_pipe_client, d.admit_pipe_client);
  return components;
}

}  // namespace zarn
