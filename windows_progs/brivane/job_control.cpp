#include "brivane/job_control.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "brivane/restore_intake.h"
#include "brivane/restore_ledger.h"
#include "core/data_keys.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"
#include "platform/clock.h"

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
  std::shared_ptr<RestoreJob> job = TakeRestore();
  if (!job) {
    restore_.slot.release();
    return;
  }
  std::lock_guard<std::mutex> guard(restore_.lock);
  Launch(restore_, [this, job] { RunRestores(job); });
}

void JobControl::RunRestores(std::shared_ptr<RestoreJob> job) {
  while (job) {
    run_restore_(*job, status_);
    if (!job->paused) {
      // A request set aside for this one goes on at once.
      if (carried_.empty() || ThreadShouldStop()) return;
      job = TakeRestore();
      continue;
    }
    const int64_t id = job->restore_id;
    if (ThreadShouldStop()) {
      // Stopped while set aside: ended as a stopped run is.
      RestoreQueue queue;
      RestoreLedger().Forget(id);
      EndUnstarted(queue, id, RESULT_CANCELLED);
      return;
    }
    carried_[id] = std::move(job->carry);
    job = TakeRestore();
  }
}

std::shared_ptr<RestoreJob> JobControl::TakeRestore() {
  RestoreQueue queue;  // commits and closes on return, before the restore opens its own
  std::vector<int64_t> pending;
  if (!queue.Pending(pending) || pending.empty()) return nullptr;
  turns_.KeepOnly(pending);
  std::erase_if(carried_, [&](const auto& entry) {
    return !std::binary_search(pending.begin(), pending.end(), entry.first);
  });
  std::map<int64_t, uint32_t> requesters;
  RestoreLedger().Requesters(&requesters);
  // Requests that cannot be started are ended or put back at once: the next is tried in the
  // same call, so none of them costs the others a turn.
  while (std::optional<int64_t> id =
             turns_.Choose(pending, requesters, platform::CurrentClock().TickMs())) {
    pending.erase(std::find(pending.begin(), pending.end(), *id));
    turns_.Took(RestoreTurns::RequesterOf(*id, requesters));
    auto job = std::make_shared<RestoreJob>();
    job->restore_id = *id;
    if (TryStart(queue, *job)) {
      turns_.Forget(*id);
      // It yields once another requester's request waits (as the record says: rows nobody
      // asked for through the pipe make no one yield).
      const int64_t requester = RestoreTurns::RequesterOf(*id, requesters);
      job->slice.others_waiting = [id = *id, requester] {
        ScopedLogSuppressor quiet;  // asked often; the record's own faults show where it is used
        std::map<int64_t, uint32_t> now;
        if (!RestoreLedger().Requesters(&now)) return false;
        return std::any_of(now.begin(), now.end(), [&](const auto& entry) {
          return entry.first != id && static_cast<int64_t>(entry.second) != requester;
        });
      };
      return job;
    }
  }
  return nullptr;
}

bool JobControl::TryStart(RestoreQueue& queue, RestoreJob& job) {
  const int64_t id = job.restore_id;
  std::string encryption_key;
  int32_t end_result = RESULT_RESTORE_REFUSED;
  auto carried = carried_.find(id);
  if (queue.Take(id, job.items, job.machine_id, encryption_key, carried != carried_.end())) {
    switch (CheckTakenRequest(id, job.items, job.machine_id, encryption_key, &job.requester)) {
      case TakenRequestCheck::kCarryOut: {
        // A request tried again has told why it has no key already.
        std::optional<ScopedLogSuppressor> quiet;
        if (turns_.FailedAttempts(id) > 0) quiet.emplace();
        if (ChooseDataKey(encryption_key, &job.key)) {
          if (carried != carried_.end()) {
            job.carry = std::move(carried->second);
            carried_.erase(carried);
          }
          return true;
        }
        end_result = RESULT_KEY_MISMATCH;
        break;
      }
      case TakenRequestCheck::kRefuse:
        EndUnstarted(queue, id, RESULT_RESTORE_REFUSED);
        return false;
      case TakenRequestCheck::kWait:
        break;
    }
  }
  if (turns_.Failed(id, platform::CurrentClock().TickMs())) {
    LogError("Ended restore request %" PRId64 ": it could not be started in %d attempts", id,
             RestoreTurns::kStartAttempts);
    RestoreLedger().Forget(id);
    EndUnstarted(queue, id, end_result);
  }
  return false;
}

void JobControl::EndUnstarted(RestoreQueue& queue, int64_t restore_id, int32_t result) {
  turns_.Forget(restore_id);
  carried_.erase(restore_id);
  queue.MarkDone(restore_id, result);
  // Whoever waits for the request learns its end as for a restore that ran.
  status_.Push(std::make_unique<PipeMessage>(MSG_RESTORE_START, restore_id));
  status_.Push(
      std::make_unique<PipeMessage>(MSG_RESTORE_STOP, result, restore_id, 0, std::string()));
}

}  // namespace zarn
