// The second worker of a backup run: sends the deletions the file states hold, then takes
// batches from the PreparedFileQueue and sends each with the "backup" command, retrying network
// trouble on a schedule shared by the whole run (a tenth failed attempt ends it). Each accepted
// batch is committed locally: who could read each file is recorded before the server is asked
// to commit; versions into the manifest with the next hash of the chain, then, beside the next
// batch's exchange, that record confirmed, file states to tracked, change records cleared,
// fragment files deleted (MSG_COMMIT_DONE once stored); the sender ends only after the last is
// stored.
//
// An accepted batch is always committed whole, even when a stop arrives meanwhile, so the local
// manifest and its hash never part from the server's. Whenever the sender ends before the queue
// is drained it abandons the queue, so the preparation thread stops instead of waiting for room.
//
// Uses the run's connection and manifest alone while the run waits; shares only the queue with
// the preparation thread. Not copyable.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "brivane/backup_commands.h"
#include "brivane/prepared_file_queue.h"
#include "brivane/read_rights_record.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"

namespace zarn {

class Manifest;
class MessageQueue;
class ServerConnection;

// Digest of empty content: the digest every deletion carries.
inline constexpr const char* kDeletionDigest = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
inline constexpr int kDeletionAttempts = 10;
inline constexpr int64_t kRetryWaitMs = 30000;
inline constexpr int64_t kRetryBudgetMs = 300000;

struct SenderCredentials {
  std::string user_name;
  std::string password;
  std::string machine_id;
};

class SenderThread {
 public:
  SenderThread(ServerConnection& connection, PreparedFileQueue& queue, Manifest& manifest,
               MessageQueue* status, HistoryDetails* details);
  // Asks the thread to stop and joins it.
  ~SenderThread();
  SenderThread(const SenderThread&) = delete;
  SenderThread& operator=(const SenderThread&) = delete;

  // Credentials to use instead of the account settings and this machine's id (tests).
  void SetCredentials(SenderCredentials credentials) { credentials_ = std::move(credentials); }
  // The wait between attempts (default SleepUnlessStopped); tests record the schedule.
  void SetSleep(std::function<void(int64_t)> sleep) { sleep_ = std::move(sleep); }

  // The whole job on the calling thread: RESULT_OK, RESULT_CANCELLED, the result of the
  // exchange that ended the run, or RESULT_FILE_STATE_CORRUPT when everything was sent but the
  // file states of what the server accepted could not be written, or at once when who could
  // read a batch's files cannot be recorded (read_rights_record.h): nothing of that batch is
  // committed then.
  int32_t Entry();

  // Entry on a worker thread of its own.
  bool Start();
  void RequestStop() { thread_.RequestStop(); }
  bool IsRunning() const { return thread_.IsRunning(); }
  // Joins the thread; its Entry result.
  int32_t Wait();

 private:
  int32_t Run();
  int32_t SendDeletions();
  int32_t SendBatches();
  // Hash first (lists built before any version is added), then the versions in batch order.
  void UpdateHash(const PreparedFileArray& batch);
  class LocalCommit;
  // The manifest here; the confirmation of who could read the files (recorded before the
  // commit at backup_time), file states, change records and fragments on `local`.
  void Commit(const PreparedFileArray& batch, const std::vector<std::string>& rejected,
              uint32_t backup_time, std::vector<VersionRead> reads, LocalCommit& local);

  ServerConnection& connection_;
  PreparedFileQueue& queue_;
  Manifest& manifest_;
  MessageQueue* status_;
  HistoryDetails* details_;
  std::optional<SenderCredentials> credentials_;
  std::function<void(int64_t)> sleep_;
  SenderCredentials active_;
  // A committed batch's file states could not be written (set beside the sender too).
  std::atomic<bool> state_write_failed_{false};
  WorkerThread thread_;
  std::atomic<int32_t> result_{RESULT_CANCELLED};  // until Entry returns
};

}  // namespace zarn
