#include "brivane/restore_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cinttypes>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "brivane/restore_files.h"
#include "brivane/restore_ledger.h"
#include "brivane/restore_temp_files.h"
#include "brivane/server_connection.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"

namespace zarn {

struct RestoreThread::Batch {
  RestoreItemArray items;
  std::vector<size_t> origin;  // index in items_ of each item
  int32_t result = RESULT_OK;
  bool ran = false;
};

struct RestoreThread::Outcome {
  int32_t result = RESULT_OK;  // of the last batch that failed
  bool cancelled = false;
};

namespace {

// Files no attempt needs to ask for again: restored, or failed for good.
size_t CountSettled(const RestoreItemArray& items) {
  return static_cast<size_t>(std::count_if(items.begin(), items.end(),
                                           [](const RestoreItem& i) { return i.IsSettled(); }));
}

bool IsTransient(int32_t result) {
  return result == RESULT_SEND_FAILED || result == RESULT_RECEIVE_FAILED ||
         result == RESULT_BAD_REPLY;
}

}  // namespace

RestoreThread::RestoreThread(int64_t restore_id, std::string machine_id, const BF_KEY& key,
                             RestoreItemArray items, MessageQueue* status, RestoreSlot* slot,
                             std::optional<platform::UserIdentity> requester, RestoreSlice slice,
                             RestoreCarry carry)
    : restore_id_(restore_id),
      machine_id_(std::move(machine_id)),
      key_(key),
      items_(std::move(items)),
      status_(status),
      slot_(slot),
      requester_(std::move(requester)),
      slice_(std::move(slice)),
      carry_(std::move(carry)),
      shared_(carry_.failures_counted) {
  for (const auto& [index, result] : carry_.failed) {
    if (index < items_.size()) items_[index].SetFailed(result);
  }
}

RestoreCarry RestoreThread::Carry() const {
  RestoreCarry carry;
  carry.continuing = true;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].HasFailed()) {
      carry.failed.emplace_back(static_cast<uint32_t>(i), items_[i].GetFailure());
    }
  }
  carry.failures_counted = shared_.failures.count();
  carry.result = carry_.result;
  return carry;
}

void RestoreThread::Post(uint32_t code, int64_t amount) {
  if (status_ != nullptr) status_->Push(std::make_unique<PipeMessage>(code, amount));
}

int32_t RestoreThread::Entry() {
  // A request's later slices go on with it: it started once.
  if (!carry_.continuing) LogMessage("Starting restore id %" PRId64, restore_id_);
  // The notices carry the request's id, so that a window waiting for one request tells its
  // start and end from another's.
  Post(MSG_RESTORE_START, restore_id_);
  if (machine_id_.empty()) machine_id_ = GetMachineId();
  // Whatever a restore that never ended left behind; a backup never touches these.
  CleanRestoreTempFiles();

  // What this run has still to bring, so that progress and the time left are the request's.
  int64_t total = 0;
  for (const RestoreItem& item : items_) {
    if (!item.IsSettled()) total += item.GetFileSize();
  }
  Post(MSG_RESTORE_TOTAL, total);

  std::vector<Batch> batches;
  for (size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].IsSettled()) continue;
    if (batches.empty() || batches.back().items.size() == kRestoreBatchSize) batches.emplace_back();
    batches.back().items.push_back(items_[i]);
    batches.back().origin.push_back(i);
  }

  std::thread watcher;
  if (slice_.others_waiting && !batches.empty()) watcher = std::thread([this] { WatchSlice(); });

  std::unique_ptr<ServerConnection> connection = ServerConnection::FromSettings();
  const std::string user_name = GetAccountUserName();
  const std::string password = GetAccountPassword();
  Outcome outcome;
  outcome.result = carry_.result;
  if (!batches.empty()) {
    batches[0].result = RunBatch(*connection, batches[0].items, user_name, password);
    Settle(batches[0], &outcome);
  }
  // After a stop the later batches would only be cancelled in turn; after the pause they wait
  // for the next slice.
  if (batches.size() > 1 && batches[0].result != RESULT_CANCELLED && !shared_.pause) {
    RunRest(batches, std::move(connection), user_name, password, &outcome);
  }
  if (watcher.joinable()) {
    {
      std::lock_guard<std::mutex> hold(watch_lock_);
      watch_done_ = true;
    }
    watch_wake_.notify_all();
    watcher.join();
  }
  carry_.result = outcome.result;
  paused_ = !outcome.cancelled && shared_.pause &&
            std::any_of(items_.begin(), items_.end(),
                        [](const RestoreItem& item) { return !item.IsSettled(); });
  if (paused_) {
    if (slot_ != nullptr) slot_->release();
    return outcome.result;
  }
  const int32_t final_result = outcome.cancelled ? RESULT_CANCELLED : outcome.result;

  shared_.failures.LogTotal();
  Post(MSG_COMMIT_START, 0);
  {
    RestoreQueue queue;
    queue.MarkDone(restore_id_, final_result);
  }
  // Ended: its rows can no longer stand for a request to carry out.
  RestoreLedger().Forget(restore_id_);
  Post(MSG_COMMIT_DONE, 0);
  if (status_ != nullptr) {
    status_->Push(std::make_unique<PipeMessage>(MSG_RESTORE_STOP, final_result, restore_id_, 0,
                                                std::string()));
  }
  LogMessage("Restore completed.");
  if (slot_ != nullptr) slot_->release();
  return final_result;
}

void RestoreThread::WatchSlice() {
  std::unique_lock<std::mutex> hold(watch_lock_);
  int64_t wait_ms = slice_.slice_ms;
  for (;;) {
    if (watch_wake_.wait_for(hold, std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0)),
                             [this] { return watch_done_; })) {
      return;
    }
    hold.unlock();
    const bool yield = slice_.others_waiting();
    hold.lock();
    if (yield) {
      shared_.pause = true;
      return;
    }
    wait_ms = slice_.poll_ms;
  }
}

void RestoreThread::WaitUnlessPaused(int64_t ms) {
  while (ms > 0 && !shared_.pause && !ThreadShouldStop()) {
    const int64_t step = std::min(ms, kRestoreYieldPollMs);
    SleepUnlessStopped(step);
    ms -= step;
  }
}

void RestoreThread::RunRest(std::vector<Batch>& batches,
                            std::unique_ptr<ServerConnection> connection,
                            const std::string& user_name, const std::string& password,
                            Outcome* outcome) {
  std::mutex lock;
  std::condition_variable ran;
  size_t next = 1;     // the next batch to hand out; guarded by lock
  size_t running = 0;  // lanes still at work; guarded by lock
  const StopSource stop = CurrentStop();
  auto lane = [&](std::unique_ptr<ServerConnection> own) {
    ScopedStop follow(stop);
    std::unique_lock<std::mutex> hold(lock);
    while (next < batches.size() && !ThreadShouldStop() && !shared_.pause) {
      Batch& batch = batches[next++];
      hold.unlock();
      const int32_t result = RunBatch(*own, batch.items, user_name, password);
      hold.lock();
      batch.result = result;
      batch.ran = true;
      ran.notify_all();
    }
    --running;
    ran.notify_all();
  };
  const size_t lanes = std::min(kRestoreConnections, batches.size() - 1);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> hold(lock);
    running = lanes;
  }
  for (size_t i = 0; i < lanes; ++i) {
    threads.emplace_back(lane, i == 0 ? std::move(connection) : ServerConnection::FromSettings());
  }
  // Recorded in order as they end, so that what a cut restore did stays recorded.
  for (size_t i = 1; i < batches.size(); ++i) {
    {
      std::unique_lock<std::mutex> hold(lock);
      ran.wait(hold, [&] { return batches[i].ran || (running == 0 && next <= i); });
      if (!batches[i].ran) break;  // never handed out: a stop came first
    }
    Settle(batches[i], outcome);
  }
  for (std::thread& thread : threads) thread.join();
}

void RestoreThread::Settle(Batch& batch, Outcome* outcome) {
  // A batch that failed ends for its files not yet restored: each failed, named as the first
  // failures are. (After a stop or the pause they are only not done yet.)
  const bool failed = batch.result != RESULT_OK && batch.result != RESULT_CANCELLED;
  for (RestoreItem& item : batch.items) {
    if (failed && !item.IsSettled()) {
      item.SetFailed(batch.result);
      if (shared_.failures.Count()) {
        LogError("Unable to restore %s: %d", item.GetManifestPath().c_str(), batch.result);
      }
    }
    // A file that failed alone fails the request, whatever became of the rest of its batch.
    if (item.HasFailed()) outcome->result = item.GetFailure();
  }
  Record(batch.items, batch.result);
  for (size_t k = 0; k < batch.items.size(); ++k) items_[batch.origin[k]] = batch.items[k];
  if (batch.result == RESULT_OK) return;
  LogError("Restore failed with code %d", batch.result);
  // The request's end shows that a batch failed, even when later ones succeed.
  outcome->result = batch.result;
  outcome->cancelled = outcome->cancelled || batch.result == RESULT_CANCELLED;
}

int32_t RestoreThread::RunBatch(ServerConnection& connection, RestoreItemArray& batch,
                                const std::string& user_name, const std::string& password) {
  int attempts = 0;  // in a row without a file restored
  int64_t backoff_ms = kRestoreRetryFirstMs;
  for (;;) {
    if (ThreadShouldStop()) return RESULT_CANCELLED;
    if (shared_.pause) return RESULT_OK;  // what is left waits for the request's next slice
    size_t before = CountSettled(batch);
    int32_t result =
        RestoreFiles(connection, user_name, password, machine_id_, batch, key_, status_,
                     requester_ ? &*requester_ : nullptr, &shared_);
    if (result == RESULT_OK || result == RESULT_CANCELLED) return result;
    // Files the server does not hold have failed for good; another attempt would ask for
    // nothing.
    const size_t settled = CountSettled(batch);
    if (settled == batch.size()) return result;
    if (settled > before) {
      attempts = 0;
      backoff_ms = kRestoreRetryFirstMs;
    }
    ++attempts;
    if (attempts >= kRestoreMaxAttempts) return result;
    if (result == RESULT_CONNECT_FAILED) {
      WaitUnlessPaused(kRestoreConnectRetryMs);
    } else if (IsTransient(result)) {
      WaitUnlessPaused(backoff_ms);
      backoff_ms = std::min(backoff_ms * 2, kRestoreRetryMaxMs);
    } else {
      return result;
    }
  }
}

void RestoreThread::Record(const RestoreItemArray& batch, int32_t result) {
  Post(MSG_COMMIT_START, 0);
  {
    RestoreQueue queue;
    for (const RestoreItem& item : batch) queue.MarkFileDone(restore_id_, item);
    if (result == RESULT_CANCELLED) queue.MarkDone(restore_id_, result);
  }
  Post(MSG_COMMIT_DONE, 0);
}

}  // namespace zarn
