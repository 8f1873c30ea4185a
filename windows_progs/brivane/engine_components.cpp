#include "brivane/engine_components.h"

#include "brivane/filter_log_services.h"
#include "brivane/job_control.h"
#include "brivane/login_thread.h"
#include "brivane/scheduler_thread.h"
#include "brivane/ssl_socket.h"
#include "core/log_file.h"
#include "core/state_database.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"

namespace zarn {

void IdleUntilStopped() {
  while (!ThreadShouldStop()) SleepUnlessStopped(250);
}

EngineComponents DefaultEngineComponents() {
  EngineComponents c;
  c.open_log_file = [](int threshold) { return OpenLogFile(threshold); };
  c.init_network = [] { return InitNetwork(); };
  c.open_state_database = [] { return OpenStateDatabase(); };
  c.enumerate_mount_points = [] { EnumerateMountPoints(); };
  c.clean_prepared_files = [] {};
  c.filter_log_updater = RunFilterLogUpdater;
  c.scheduler = [](JobControl& jobs) {
    SchedulerThread scheduler(jobs);
    scheduler.Start();
    IdleUntilStopped();
    scheduler.Stop();
  };
  c.run_backup = [](MessageQueue&) {};
  c.run_restore = [](RestoreJob&, MessageQueue&) {};
  c.serve_login = ServeLoginRequest;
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
  fill(components.admit_pipe_client, d.admit_pipe_client);
  return components;
}

}  // namespace zarn
