/*
 * Runs the engine's lifetime under lifecycle_lock_. OnInit starts the log, privilege, network,
 * state database and workers, MainLoop blocks until stopped_ is set, and StopWorkers tears the
 * workers down in a fixed order. Two process-wide atomics publish the running app and its status
 * queue. started_ and stopped_ allow at most one start-up, never after a stop, and make shut-down
 * idempotent.
 */
#include "brivane/backup_service_app.h"

#include <atomic>
#include <utility>

#include "core/log.h"
#include "core/privileges.h"

namespace zarn {
namespace {

constexpr char kBackupPrivilege[] = "SeBackupPrivilege";

// Set only after OnInit succeeds and cleared once MainLoop returns, while the app still exists.
std::atomic<BackupServiceApp*> g_app{nullptr};
std::atomic<MessageQueue*> g_status_queue{nullptr};

}  // namespace

BackupServiceApp* TheBackupServiceApp() { return g_app; }
MessageQueue* EngineStatusQueue() { return g_status_queue; }

BackupServiceApp::BackupServiceApp(EngineComponents components)
    : components_(WithDefaults(std::move(components))) {}

BackupServiceApp::~BackupServiceApp() {
  StopWorkers();
  MessageQueue* mine = status_queue();
  // Clears the global only if it still holds this app's queue. With no status server, mine is null
  // and nothing changes.
  g_status_queue.compare_exchange_strong(mine, nullptr);
}

MessageQueue* BackupServiceApp::status_queue() {
  return status_server_ ? &status_server_->queue() : nullptr;
}

bool BackupServiceApp::OnInit() {
  std::lock_guard<std::mutex> guard(lifecycle_lock_);
  // A second OnInit, or one after StopWorkers, fails without starting anything.
  if (started_ || stopped_) return false;

  bool log_open = false;
  for (int attempt = 0; attempt < kLogFileAttempts && !log_open; ++attempt) {
    log_open = components_.open_log_file(3);
  }
  if (!log_open) return false;

  // A missing privilege is only logged; start-up goes on.
  if (!EnablePrivilege(kBackupPrivilege, true)) {
    LogError("Could not grant myself Backup privilege.");
  }
  components_.init_network();
  if (!components_.open_state_database()) {
    LogError("Failed to prepare the state database");
    return false;
  }
  components_.enumerate_mount_points();
  // Before any worker: a restore or backup that starts at once makes its files in the same
  // private folder, and the clean-up must not take them.
  components_.clean_prepared_files();

  filter_log_updater_.Start(components_.filter_log_updater);
  status_server_ = std::make_unique<StatusPipeServer>(components_.admit_pipe_client);
  // Published before the status server and the workers handed its queue start.
  g_status_queue = &status_server_->queue();
  status_server_->Start();
  jobs_ = std::make_unique<JobControl>(status_server_->queue(), components_.run_backup,
                                       components_.run_restore);
  command_server_ = std::make_unique<CommandPipeServer>(*jobs_, components_.admit_pipe_client);
  command_server_->Start();
  login_server_ =
      std::make_unique<LoginPipeServer>(components_.serve_login, components_.admit_pipe_client);
  login_server_->Start();
  restore_server_ = std::make_unique<RestorePipeServer>(components_.accept_restore_request,
                                                        components_.admit_pipe_client);
  restore_server_->Start();
  scheduler_.Start([this] { components_.scheduler(*jobs_); });
  started_ = true;
  return true;
}

void BackupServiceApp::StopWorkers() {
  std::lock_guard<std::mutex> guard(lifecycle_lock_);
  if (stopped_) return;
  stopped_ = true;
  if (started_) {
    EnablePrivilege(kBackupPrivilege, false);
    // The scheduler and the command server both hold the job control, so they stop before
    // jobs_->StopAll.
    scheduler_.RequestStop();
    scheduler_.Join();
    command_server_->Stop();
    login_server_->Stop();
    restore_server_->Stop();
    jobs_->StopAll();
    filter_log_updater_.RequestStop();
    filter_log_updater_.Join();
    // Stopped last, after jobs_, which was given its queue.
    status_server_->Stop();
  }
  // Notified even when OnInit never succeeded, so a waiting MainLoop still returns.
  stopped_signal_.notify_all();
}

void BackupServiceApp::MainLoop() {
  std::unique_lock<std::mutex> guard(lifecycle_lock_);
  // The predicate makes a notify that came before this wait harmless.
  stopped_signal_.wait(guard, [this] { return stopped_; });
}

int RunBackupServiceApp(EngineComponents components, const std::function<void()>& on_started) {
  BackupServiceApp app(std::move(components));
  if (!app.OnInit()) return 1;
  g_app = &app;
  if (on_started) on_started();
  app.MainLoop();
  g_app = nullptr;
  return 0;
}

}  // namespace zarn
