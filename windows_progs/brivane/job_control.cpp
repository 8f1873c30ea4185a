#include "brivane/job_control.h"

#include <optional>
#include <utility>

#include "brivane/restore_intake.h"
#include "core/data_keys.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"

namespace zarn {
namespace {

// The data key of a restore request: the key file it names, else the one the encryption type
// selects. False (logged) when there is none.
bool ChooseDataKey(const std::string& key_name, BF_KEY* key) {
  if (!key_name.empty()) {
    if (LoadDataKeyFile(key_name, key)) return true;
    LogError("Specific encryption set, but no key available for restore");
    return false;
  }
  switch (GetEncryptionType()) {
    case 0:
      return SetDefaultDataKey(key);  // logs its own failure
    case 1:
      if (LoadUserKeyFile(key)) return true;
      LogError("User encryption set, but no key available for restore");
      return false;
    default:
      LogError("Unable to restore files when encryption isn't set.");
      return false;
  }
}

}  // namespace

JobControl::JobControl(MessageQueue& status, std::function<void(MessageQueue&)> run_backup,
                       std::function<void(RestoreJob&, MessageQueue&)> run_restore)
    : status_(status), run_backup_(std::move(run_backup)), run_restore_(std::move(run_restore)) {}

JobControl::~JobControl() { StopAll(); }

bool JobControl::Launch(Job& job, std::function<void()> body) {
  // Called with job.lock held and the slot taken.
  auto thread = std::make_shared<WorkerThread>();
  std::shared_ptr<WorkerThread> previous = std::move(job.current);  // its body has ended
  job.current = thread;
  Job* owner = &job;
  if (!thread->Start([body = std::move(body), owner] {
        body();
        owner->slot.release();  // last: a new job may start from here on
      })) {
    job.current.reset();
    job.slot.release();
    return false;
  }
  return true;
}

void JobControl::StartBackup() {
  std::lock_guard<std::mutex> guard(backup_.lock);
  if (!backup_.slot.try_acquire()) {
    LogWarning("Attempted to start backup while already running");
    return;
  }
  Launch(backup_, [this] { run_backup_(status_); });
}

bool JobControl::StopJob(Job& job) {
  std::shared_ptr<WorkerThread> thread;
  {
    std::lock_guard<std::mutex> guard(job.lock);
    if (job.slot.try_acquire()) {
      job.slot.release();
      return false;
    }
    thread = job.current;
  }
  // Several callers may stop the same job; one joins at a time.
  std::lock_guard<std::mutex> joining(job.join_lock);
  if (thread) {
    thread->RequestStop();
    thread->Join();
  }
  return true;
}

void JobControl::StopBackup() {
  if (!StopJob(backup_)) LogWarning("Attempted to stop backup while not running");
}

void JobControl::StopRestore() {
  if (!StopJob(restore_)) LogWarning("Attempted to stop restore while not running");
}

void JobControl::StopAll() {
  StopJob(backup_);
  StopJob(restore_);
}

bool JobControl::Running(Job& job) {
  std::lock_guard<std::mutex> guard(job.lock);
  if (!job.slot.try_acquire()) return true;
  job.slot.release();
  return false;
}

bool JobControl::BackupRunning() { return Running(backup_); }
bool JobControl::RestoreRunning() { return Running(restore_); }

void JobControl::StartPendingRestore() {
  if (!restore_.slot.try_acquire()) return;

  auto job = std::make_shared<RestoreJob>();
  bool ready = false;
  {
    RestoreQueue queue;
    std::string encryption_key;
    if (queue.Next(job->items, job->machine_id, encryption_key, job->restore_id)) {
      // A request that must wait (its record unreadable, its key missing) is found again every
      // 500 ms; its error is told once.
      bool repeat = false;
      {
        std::lock_guard<std::mutex> guard(pending_error_lock_);
        repeat = pending_error_logged_for_ == job->restore_id;
      }
      std::optional<ScopedLogSuppressor> quiet;
      if (repeat) quiet.emplace();
      switch (CheckTakenRequest(job->restore_id, job->items, job->machine_id, encryption_key,
                                &job->requester)) {
        case TakenRequestCheck::kCarryOut:
          ready = ChooseDataKey(encryption_key, &job->key);
          break;
        case TakenRequestCheck::kRefuse:
          queue.MarkDone(job->restore_id, RESULT_RESTORE_REFUSED);
          break;
        case TakenRequestCheck::kWait:
          break;
      }
      std::lock_guard<std::mutex> guard(pending_error_lock_);
      pending_error_logged_for_ = ready ? 0 : job->restore_id;
    }
  }  // the queue commits and closes here, before the restore opens its own

  if (!ready) {
    restore_.slot.release();
    return;
  }
  std::lock_guard<std::mutex> guard(restore_.lock);
  Launch(restore_, [this, job] { run_restore_(*job, status_); });
}

}  // namespace zarn
