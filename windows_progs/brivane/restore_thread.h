// The job that carries out one restore request: sends its items to the data server in batches
// of 51 with RestoreFiles, retries failed attempts, records each batch in the request's rows
// (RestoreQueue) and reports progress and the end on the status queue.
//
// A request runs in slices when others wait: once kRestoreSliceMs have passed, the restore asks
// every kRestoreYieldPollMs whether another requester's request waits (RestoreSlice) and, when
// one does, ends its attempts between two files, records what it did and returns Paused(), its
// request unfinished; job control runs the waiting one and later the rest of this one, handing
// back what the slice carried (RestoreCarry). A file being received is finished first, so a
// single file holds the others for as long as it takes.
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

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <semaphore>
#include <string>
#include <utility>
#include <vector>

#include "brivane/restore_files.h"
#include "core/restore_item.h"
#include "core/result_codes.h"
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
// How long a request runs before it yields to another requester's, and how often it then asks
// whether one waits.
inline constexpr int64_t kRestoreSliceMs = 2000;
inline constexpr int64_t kRestoreYieldPollMs = 250;

using RestoreSlot = std::counting_semaphore<1>;

// When a restore yields: others_waiting (null: never) is asked on a helper thread once slice_ms
// have passed, then every poll_ms, until it says yes or the restore ends.
struct RestoreSlice {
  std::function<bool()> others_waiting;
  int64_t slice_ms = kRestoreSliceMs;
  int64_t poll_ms = kRestoreYieldPollMs;
};

// What one slice of a request hands to its next: the files that failed for good (index among
// the request's items in row order, and the result that says why), how many failures were
// counted (the first RestoreFailures::kNamed named), and the request's result so far.
struct RestoreCarry {
  bool continuing = false;  // not the request's first slice
  std::vector<std::pair<uint32_t, int32_t>> failed;
  size_t failures_counted = 0;
  int32_t result = RESULT_OK;  // of the last batch that failed
};

class RestoreThread {
 public:
  // machine_id empty: this machine. status may be null. slot, when given, is released as the
  // last thing Entry does (the starter took it); null when the starter gives it back itself.
  // requester: the user who asked, with whose identity the files are placed (see
  // restore_files.h); none: root.
  // slice: when to yield to others (default: never); carry: what earlier slices of the request
  // left (default: this is its first).
  RestoreThread(int64_t restore_id, std::string machine_id, const BF_KEY& key,
                RestoreItemArray items, MessageQueue* status, RestoreSlot* slot,
                std::optional<platform::UserIdentity> requester = std::nullopt,
                RestoreSlice slice = {}, RestoreCarry carry = {});
  RestoreThread(const RestoreThread&) = delete;
  RestoreThread& operator=(const RestoreThread&) = delete;

  // Restores every item not yet settled and records the end of the request: the result is
  // RESULT_OK only when every file was restored; RESULT_CANCELLED after a stop; else the result
  // of the last batch or file that failed. Each file that failed is counted, the first
  // RestoreFailures::kNamed named in the log, with one line counting them at the end. When the
  // slice yielded first, the request is not ended (Paused(); the result is then meaningless):
  // every batch that ran is recorded, and Carry() is what its next slice needs.
  int32_t Entry();

  bool Paused() const { return paused_; }
  RestoreCarry Carry() const;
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
  // Asks slice_.others_waiting (on a thread of its own) from the end of the slice until it says
  // yes (the pause set) or the restore ends (watch_done_).
  void WatchSlice();
  // Waits ms, less when a stop or the pause comes.
  void WaitUnlessPaused(int64_t ms);

  int64_t restore_id_;
  std::string machine_id_;
  BF_KEY key_;
  RestoreItemArray items_;
  MessageQueue* status_;
  RestoreSlot* slot_;
  std::optional<platform::UserIdentity> requester_;
  RestoreSlice slice_;
  RestoreCarry carry_;
  bool paused_ = false;
  RestoreShared shared_;  // with the attempts of the request's batches
  // Wakes WatchSlice when the restore ends.
  std::mutex watch_lock_;
  std::condition_variable watch_wake_;
  bool watch_done_ = false;  // guarded by watch_lock_
};

}  // namespace zarn
