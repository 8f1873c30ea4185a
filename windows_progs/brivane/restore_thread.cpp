#include "brivane/restore_thread.h"

#include <algorithm>
#include <cinttypes>
#include <memory>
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
namespace {

size_t CountRestored(const RestoreItemArray& items) {
  return static_cast<size_t>(std::count_if(items.begin(), items.end(),
                                           [](const RestoreItem& i) { return i.IsRestored(); }));
}

bool IsTransient(int32_t result) {
  return result == RESULT_SEND_FAILED || result == RESULT_RECEIVE_FAILED ||
         result == RESULT_BAD_REPLY;
}

}  // namespace

RestoreThread::RestoreThread(int64_t restore_id, std::string machine_id, const BF_KEY& key,
                             RestoreItemArray items, MessageQueue* status, RestoreSlot* slot,
                             std::optional<platform::UserIdentity> requester)
    : restore_id_(restore_id),
      machine_id_(std::move(machine_id)),
      key_(key),
      items_(std::move(items)),
      status_(status),
      slot_(slot),
      requester_(std::move(requester)) {}

void RestoreThread::Post(uint32_t code, int64_t amount) {
  if (status_ != nullptr) status_->Push(std::make_unique<PipeMessage>(code, amount));
}

int32_t RestoreThread::Entry() {
  LogMessage("Starting restore id %" PRId64, restore_id_);
  if (status_ != nullptr) status_->Push(std::make_unique<PipeMessage>(MSG_RESTORE_START));
  if (machine_id_.empty()) machine_id_ = GetMachineId();
  // Whatever a restore that never ended left behind; a backup never touches these.
  CleanRestoreTempFiles();

  int64_t total = 0;
  for (const RestoreItem& item : items_) total += item.GetFileSize();
  Post(MSG_RESTORE_TOTAL, total);

  std::unique_ptr<ServerConnection> connection = ServerConnection::FromSettings();
  const std::string user_name = GetAccountUserName();
  const std::string password = GetAccountPassword();

  int32_t final_result = RESULT_OK;
  RestoreItemArray batch;
  std::vector<size_t> origin;  // index in items_ of each batch item
  for (size_t i = 0; i < items_.size(); ++i) {
    if (!items_[i].IsRestored()) {
      batch.push_back(items_[i]);
      origin.push_back(i);
    }
    if ((batch.size() < kRestoreBatchSize && i + 1 < items_.size()) || batch.empty()) continue;

    int32_t result = RunBatch(*connection, batch, user_name, password);
    Record(batch, result);
    for (size_t k = 0; k < batch.size(); ++k) items_[origin[k]] = batch[k];
    batch.clear();
    origin.clear();
    if (result != RESULT_OK) {
      LogError("Restore failed with code %d", result);
      // The request's end shows that a batch failed, even when later ones succeed.
      final_result = result;
    }
    // Later batches would only be cancelled in turn.
    if (result == RESULT_CANCELLED) break;
  }

  Post(MSG_COMMIT_START, 0);
  {
    RestoreQueue queue;
    queue.MarkDone(restore_id_, final_result);
  }
  // Ended: its rows can no longer stand for a request to carry out.
  RestoreLedger().Forget(restore_id_);
  Post(MSG_COMMIT_DONE, 0);
  if (status_ != nullptr) {
    status_->Push(std::make_unique<PipeMessage>(MSG_RESTORE_STOP, final_result));
  }
  LogMessage("Restore completed.");
  if (slot_ != nullptr) slot_->release();
  return final_result;
}

int32_t RestoreThread::RunBatch(ServerConnection& connection, RestoreItemArray& batch,
                                const std::string& user_name, const std::string& password) {
  int attempts = 0;  // in a row without a file restored
  int64_t backoff_ms = kRestoreRetryFirstMs;
  for (;;) {
    if (ThreadShouldStop()) return RESULT_CANCELLED;
    size_t before = CountRestored(batch);
    int32_t result =
        RestoreFiles(connection, user_name, password, machine_id_, batch, key_, status_,
                     requester_ ? &*requester_ : nullptr);
    if (result == RESULT_OK || result == RESULT_CANCELLED) return result;
    if (CountRestored(batch) > before) {
      attempts = 0;
      backoff_ms = kRestoreRetryFirstMs;
    }
    ++attempts;
    if (attempts >= kRestoreMaxAttempts) return result;
    if (result == RESULT_CONNECT_FAILED) {
      SleepUnlessStopped(kRestoreConnectRetryMs);
    } else if (IsTransient(result)) {
      SleepUnlessStopped(backoff_ms);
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
