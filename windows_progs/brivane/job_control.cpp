#include "brivane/job_control.h"

#include <algorithm>
#include <cinttypes>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "brivane/restore_intake.h"
#include "brivane/restore_ledger.h"
#include "core/counted_log.h"
#include "core/data_keys.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "platform/clock.h"

namespace zarn {
namespace {

// The data key of a restore request: the key file it names, else the one the encryption type
// selects. False (logged) when there is none.
bool ChooseDataKey(const std::string& key_name, BF_KEY* key) {
  if (!key_name.empty()) {
    if (LoadDataKeyFile(key_name, key)) return true;
    LogCounted(LOG_ERROR, "no specific key",
               "Specific encryption set, but no key available for restore");
    return false;
  }
  switch (GetEncryptionType()) {
    case 0:
      return SetDefaultDataKey(key);  // logs its own failure
    case 1:
      if (LoadUserKeyFile(key)) return true;
      LogCounted(LOG_ERROR, "no user key", "User encryption set, but no key available for restore");
      return false;
    default:
      LogCounted(LOG_ERROR, "no encryption", "Unable to restore files when encryption isn't set.");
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

void JobControl::StartBackup(uint32_t asker) {
  std::lock_guard<std::mutex> guard(backup_.lock);
  if (!backup_.slot.try_acquire()) {
    warnings_.Warn(CommandWarnings::Kind::kStartWhileRunning, asker);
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

void JobControl::StopBackup(uint32_t asker) {
  if (!StopJob(backup_)) warnings_.Warn(CommandWarnings::Kind::kStopBackupIdle, asker);
}

void JobControl::StopRestore() {
  if (!StopJob(restore_)) warnings_.Warn(CommandWarnings::Kind::kStopRestoreIdle, 0);
}

void JobControl::StopRestore(uint32_t asker) {
  if (asker == 0) {
    StopRestore();
    return;
  }
  // The record says who asked for what (the shared rows cannot); read before the lock, so that
  // a user's stops never hold up the takes. What changes meanwhile is settled under it: a
  // request taken since is the running one, one ended since is forgotten at the next take.
  std::map<int64_t, uint32_t> requesters;
  RestoreLedger().Requesters(&requesters);
  std::shared_ptr<RestoreJob> running;
  bool concerned = false;
  {
    std::lock_guard<std::mutex> hold(requests_lock_);
    const int64_t running_id = running_ ? running_->restore_id : 0;
    if (running_ && running_->requester && running_->requester->uid == asker) {
      running = running_;
      running->stop = true;
      concerned = true;
    }
    for (const auto& [id, uid] : requesters) {
      if (uid != asker || id == running_id) continue;
      stopped_.insert(id);
      concerned = true;
    }
  }
  if (running) {
    {
      std::lock_guard<std::mutex> guard(restore_.lock);
      if (restore_.current) restore_.current->Notify();  // its sleeps look at the stop
    }
    std::unique_lock<std::mutex> hold(requests_lock_);
    running_left_.wait(hold, [&] { return running_ != running; });
  }
  if (concerned) return;
  warnings_.Warn(RestoreRunning() ? CommandWarnings::Kind::kStopOthersRestore
                                  : CommandWarnings::Kind::kStopRestoreIdle,
                 asker);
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
  warnings_.WriteDue();
  request_log_.WriteDue();
  if (!restore_.slot.try_acquire()) return;
  std::shared_ptr<RestoreJob> job = TakeRestore();
  if (!job) {
    restore_.slot.release();
    return;
  }
  bool launched = false;
  {
    std::lock_guard<std::mutex> guard(restore_.lock);
    launched = Launch(restore_, [this, job] { RunRestores(job); });
  }
  if (!launched) LeaveRunning();
}

void JobControl::RunRestores(std::shared_ptr<RestoreJob> job) {
  while (job) {
    {
      ScopedTaskStop its_requesters_stop(job->stop);
      run_restore_(*job, status_);
    }
    const int64_t id = job->restore_id;
    if (job->paused) {
      bool stopped = false;
      {
        // Decided together with leaving the running place: a stop of its requester from here on
        // finds it among the waiting ones.
        std::lock_guard<std::mutex> hold(requests_lock_);
        stopped = ThreadShouldStop() || job->stop;
        if (!stopped) {
          carried_[id] = std::move(job->carry);
          running_.reset();
        }
      }
      if (stopped) {
        // Stopped while set aside: ended as a stopped run is.
        RestoreQueue queue;
        RestoreLedger().Forget(id);
        EndUnstarted(queue, id, RESULT_CANCELLED);
      }
    }
    LeaveRunning();
    // A request set aside for this one goes on at once.
    if (ThreadShouldStop() || (!job->paused && carried_.empty())) return;
    job = TakeRestore();
  }
}

void JobControl::LeaveRunning() {
  {
    std::lock_guard<std::mutex> hold(requests_lock_);
    running_.reset();
  }
  running_left_.notify_all();
}

bool JobControl::MakeRunning(RestoreQueue& queue, const std::shared_ptr<RestoreJob>& job) {
  {
    std::lock_guard<std::mutex> hold(requests_lock_);
    if (stopped_.erase(job->restore_id) == 0) {
      running_ = job;
      return true;
    }
  }
  RestoreLedger().Forget(job->restore_id);
  EndUnstarted(queue, job->restore_id, RESULT_CANCELLED);
  return false;
}

void JobControl::EndStopped(RestoreQueue& queue, std::vector<int64_t>& pending) {
  std::set<int64_t> stopped;
  {
    std::lock_guard<std::mutex> hold(requests_lock_);
    stopped.swap(stopped_);  // those no longer pending are forgotten
  }
  for (int64_t id : stopped) {
    auto it = std::lower_bound(pending.begin(), pending.end(), id);
    if (it == pending.end() || *it != id) continue;
    pending.erase(it);
    RestoreLedger().Forget(id);
    EndUnstarted(queue, id, RESULT_CANCELLED);
  }
}

std::shared_ptr<RestoreJob> JobControl::TakeRestore() {
  RestoreQueue queue;  // commits and closes on return, before the restore opens its own
  std::vector<int64_t> pending;
  if (!queue.Pending(pending)) return nullptr;
  EndStopped(queue, pending);
  if (pending.empty()) return nullptr;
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
    const int64_t requester = RestoreTurns::RequesterOf(*id, requesters);
    turns_.Took(requester);
    // What the request makes the engine log its requester can make it log at will.
    std::optional<ScopedCountedLog> counted;
    if (requester != 0) {
      counted.emplace(request_log_, requester == RestoreTurns::kUnrecorded
                                        ? CountedLog::kUnknownUser
                                        : static_cast<uint32_t>(requester));
    }
    auto job = std::make_shared<RestoreJob>();
    job->restore_id = *id;
    if (TryStart(queue, *job)) {
      turns_.Forget(*id);
      if (!MakeRunning(queue, job)) continue;
      // It yields once another requester's request waits (as the record says: rows nobody
      // asked for through the pipe make no one yield).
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
    LogCounted(LOG_ERROR, "not started",
               "Ended restore request %" PRId64 ": it could not be started in %d attempts", id,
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
