// The job that carries out one restore request: sends its items to the data server in batches
// of 51 with RestoreFiles, retries failed attempts, records each batch in the request's rows
// (RestoreQueue) and reports progress and the end on the status queue.
//
// The first batch runs alone (a refused account or an unreachable server shows on one
// connection); the rest run on up to kRestoreConnections connections at once, each on a helper
// thread, so that the server's work for one batch overlaps the engine's for another. Batches
// are recorded in their order, whichever finishes first.
//
// Entry runs on the calling thread, normally the restore job's worker, which job control starts
// after taking the restore slot; stop requests are seen through ThreadShouldStop, by the
// helpers too.
#pragma once

#include <openssl/blowfish.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <vector>

#include "core/restore_item.h"
#include "platform/user_identity.h"

namespace zarn {

class MessageQueue;

// Items sent in one "restore" command.
inline constexpr size_t kRestoreBatchSize = 51;
// Batches in flight at once, each on a connection of its own.
inline constexpr size_t kRestoreConnections = 4;
// Attempts of one batch in a row without a file restored, whatever the failure.
inline constexpr int kRestoreMaxAttempts = 10;
// Wait after a failed connect.
inline constexpr int64_t kRestoreConnectRetryMs = 30000;
// Waits after a failed send or receive or a bad reply: doubling from the first, capped.
inline constexpr int64_t kRestoreRetryFirstMs = 1000;
inline constexpr int64_t kRestoreRetryMaxMs = 30000;

using RestoreSlot = std::counting_semaphore<1>;

class RestoreThread {
 public:
  // machine_id empty: this machine. status may be null. slot, when given, is released as the
  // last thing Entry does (the starter took it); null when the starter gives it back itself.
  // requester: the user who asked, with whose identity the files are placed (see
  // restore_files.h); none: root.
  RestoreThread(int64_t restore_id, std::string machine_id, const BF_KEY& key,
                RestoreItemArray items, MessageQueue* status, RestoreSlot* slot,
                std::optional<platform::UserIdentity> requester = std::nullopt);
  RestoreThread(const RestoreThread&) = delete;
  RestoreThread& operator=(const RestoreThread&) = delete;

  // Restores every item not yet restored and records the end of the request. The result is
  // RESULT_OK only when every batch succeeded; RESULT_CANCELLED after a stop; else the result of
  // the last batch that failed.
  int32_t Entry();

  const RestoreItemArray& items() const { return items_; }

 private:
  struct Batch;
  struct Outcome;
  // Runs batches[1..] on helper threads, the first of them on connection, and settles each in
  // order as it ends.
  void RunRest(std::vector<Batch>& batches, std::unique_ptr<class ServerConnection> connection,
               const std::string& user_name, const std::string& password, Outcome* outcome);
  // Records a batch that ran, takes its items back and counts its result.
  void Settle(Batch& batch, Outcome* outcome);
  int32_t RunBatch(class ServerConnection& connection, RestoreItemArray& batch,
                   const std::string& user_name, const std::string& password);
  void Record(const RestoreItemArray& batch, int32_t result);
  void Post(uint32_t code, int64_t amount);

  int64_t restore_id_;
  std::string machine_id_;
  BF_KEY key_;
  RestoreItemArray items_;
  MessageQueue* status_;
  RestoreSlot* slot_;
  std::optional<platform::UserIdentity> requester_;
};

}  // namespace zarn
