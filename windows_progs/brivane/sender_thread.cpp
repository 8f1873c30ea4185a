#include "brivane/sender_thread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "core/change_database.h"
#include "core/file_state_db.h"
#include "core/file_time.h"
#include "core/log.h"
#include "core/machine_id.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "core/result_codes.h"
#include "core/volume_map.h"
#include "platform/clock.h"

namespace zarn {
namespace {

void Post(MessageQueue* status, std::unique_ptr<PipeMessage> message) {
  if (status != nullptr) status->Push(std::move(message));
}

void AddChangeRecord(VolumeFileTimes& map, const std::string& path, int64_t when) {
  VolumePath v = SplitVolumePath(path);
  if (!v.device.empty() || !v.path.empty()) map.emplace_back(std::move(v), when);
}

// Who could read each file of the batch that the server keeps a version of.
std::vector<VersionRead> ReadsOf(const PreparedFileArray& batch,
                                 const std::vector<std::string>& rejected) {
  std::unordered_set<std::string> refused(rejected.begin(), rejected.end());
  std::vector<VersionRead> reads;
  for (const PreparedFile& file : batch) {
    if (file.read_rights && refused.count(file.path) == 0) {
      reads.push_back(VersionRead{file.path, *file.read_rights, file.version.GetSize(),
                                  file.version.GetModifiedTime()});
    }
  }
  return reads;
}

}  // namespace

SenderThread::SenderThread(ServerConnection& connection, PreparedFileQueue& queue,
                           Manifest& manifest, MessageQueue* status, HistoryDetails* details)
    : connection_(connection),
      queue_(queue),
      manifest_(manifest),
      status_(status),
      details_(details),
      sleep_(SleepUnlessStopped) {}

SenderThread::~SenderThread() {
  thread_.RequestStop();
  thread_.Join();
}

bool SenderThread::Start() {
  return thread_.Start([this] { result_ = Entry(); });
}

int32_t SenderThread::Wait() {
  thread_.Join();
  return result_;
}

int32_t SenderThread::Entry() {
  int32_t result = Run();
  // Whatever ends the sender early must not leave the preparation thread waiting for room.
  if (result != RESULT_OK) queue_.Abandon();
  return result;
}

int32_t SenderThread::Run() {
  if (credentials_) {
    active_ = *credentials_;
  } else {
    active_ = {GetAccountUserName(), GetAccountPassword(), GetMachineId()};
  }
  int32_t result = SendDeletions();
  if (result != RESULT_OK) return result;
  result = SendBatches();
  // What the server accepted is safe there, but this computer could not record it (a full
  // disk): the run did not commit, and its result must say so.
  if (result == RESULT_OK && state_write_failed_) return RESULT_FILE_STATE_CORRUPT;
  return result;
}

void SenderThread::UpdateHash(const PreparedFileArray& batch) {
  std::vector<std::string> added;
  std::vector<std::string> known;
  for (const PreparedFile& file : batch) {
    std::vector<std::string>& list = manifest_.HasFile(file.path, -1) ? known : added;
    list.push_back(file.path);
    list.push_back(file.digest);
  }
  manifest_.UpdateHash(&added, &known);
}

int32_t SenderThread::SendDeletions() {
  Post(status_, std::make_unique<PipeMessage>(MSG_DELETIONS_START));
  const int64_t read_time = GetNowFileTime();
  FileStateDb db;
  std::optional<PathSet> pending = db.ListByState(FILE_STATE_PENDING);
  if (!pending) {
    // Going on would drop this run's deletions without a word.
    LogError("Failed to list the files whose deletion is to be sent");
    return RESULT_FILE_STATE_CORRUPT;
  }
  std::vector<std::string> paths(pending->begin(), pending->end());
  std::sort(paths.begin(), paths.end());

  PreparedFileArray deletions;
  PathList to_remove;
  VolumeFileTimes changes;
  const uint32_t now = static_cast<uint32_t>(platform::CurrentClock().NowUnix());
  for (const std::string& path : paths) {
    if (IsClientDataFile(path)) continue;
    if (manifest_.HasFile(path, 0)) {
      PreparedFile deletion;
      deletion.read_time = read_time;
      deletion.path = path;
      deletion.digest = kDeletionDigest;
      deletion.version = FileVersion(0, now, 0, -1, 0, kDeletionDigest, 0, 0);
      deletions.push_back(std::move(deletion));
    } else {
      to_remove.push_back(path);
      AddChangeRecord(changes, path, GetNowFileTime());
    }
  }

  if (!deletions.empty()) {
    int attempts = 0;
    int32_t result = RESULT_OK;
    for (;;) {
      if (ThreadShouldStop()) return RESULT_CANCELLED;
      int64_t files = 0;
      int64_t bytes = 0;
      result = SendBackup(connection_, active_.user_name, active_.password, active_.machine_id,
                          deletions, &files, &bytes, nullptr, nullptr, manifest_);
      ++attempts;
      if (result == RESULT_OK) break;
      if (ThreadShouldStop()) return RESULT_CANCELLED;
      if (attempts >= kDeletionAttempts) break;
      if (result == RESULT_CONNECT_FAILED) {
        sleep_(kRetryWaitMs);
        continue;
      }
      if ((result == RESULT_RECEIVE_FAILED || result == RESULT_BAD_REPLY) && attempts == 1) {
        continue;
      }
      break;
    }
    if (result != RESULT_OK) {
      LogError("Couldn't delete all old files on zarn servers after %d retries.", attempts);
      return result;
    }
    UpdateHash(deletions);
    for (const PreparedFile& deletion : deletions) {
      manifest_.AddVersion(deletion.path, deletion.version);
      to_remove.push_back(deletion.path);
      AddChangeRecord(changes, deletion.path, deletion.read_time);
    }
  }
  if (!to_remove.empty()) {
    if (!db.Remove(to_remove)) state_write_failed_ = true;
    ClearFileChangesByMap(changes);
  }
  Post(status_, std::make_unique<PipeMessage>(MSG_DELETIONS_DONE));
  return RESULT_OK;
}

// Stores committed batches' file states and change records, confirms their read rights and
// deletes their fragments on a thread of its own while the sender goes on with the next
// batches. Batches handed over within kGatherMs of the last store are stored together, each
// database in one transaction: a synchronous commit per batch of small files cost more than the
// exchange. Only batches the server accepted are handed over, so no file is ever marked sent
// early. At most kMaxWaiting batches wait; handing over one more waits for room. Finish (also on
// destruction) stores what waits at once and waits until it is stored, whatever ended the run:
// the server has committed, so must we.
class SenderThread::LocalCommit {
 public:
  struct Work {
    PathList tracked;
    std::vector<int64_t> read_times;  // of each tracked file: its records are cleared up to it
    std::vector<std::string> temp_bases;  // fragment files to delete
    uint32_t backup_time = 0;
    std::vector<VersionRead> reads;  // recorded before the commit, to be confirmed
  };
  static constexpr size_t kMaxWaiting = 16;
  static constexpr auto kGatherMs = std::chrono::milliseconds(100);

  // *failed is set when a batch's file states could not be written.
  LocalCommit(MessageQueue* status, std::atomic<bool>* failed)
      : status_(status), failed_(failed), thread_([this] { Loop(); }) {}
  ~LocalCommit() {
    Finish();
    {
      std::lock_guard<std::mutex> hold(lock_);
      quit_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  LocalCommit(const LocalCommit&) = delete;
  LocalCommit& operator=(const LocalCommit&) = delete;

  void Start(Work work) {
    std::unique_lock<std::mutex> hold(lock_);
    changed_.wait(hold, [this] { return waiting_.size() < kMaxWaiting; });
    waiting_.push_back(std::move(work));
    changed_.notify_all();
  }
  void Finish() {
    std::unique_lock<std::mutex> hold(lock_);
    ++finishing_;
    changed_.notify_all();
    changed_.wait(hold, [this] { return waiting_.empty() && !storing_; });
    --finishing_;
  }

 private:
  void Loop() {
    FileStateDb db;
    // Opened at the first batch that has versions to confirm, then kept for the run.
    std::optional<ReadRightsRecord> record;
    std::unique_lock<std::mutex> hold(lock_);
    auto last_store = std::chrono::steady_clock::now() - kGatherMs;
    for (;;) {
      changed_.wait(hold, [this] { return quit_ || !waiting_.empty(); });
      if (waiting_.empty()) return;
      // More batches come while the last store is recent: they wait to go with these.
      changed_.wait_until(hold, last_store + kGatherMs, [this] {
        return quit_ || finishing_ > 0 || waiting_.size() >= kMaxWaiting;
      });
      std::vector<Work> group;
      group.swap(waiting_);
      storing_ = true;
      changed_.notify_all();  // room again
      hold.unlock();
      last_store = std::chrono::steady_clock::now();
      Store(db, record, group);
      hold.lock();
      storing_ = false;
      changed_.notify_all();
    }
  }

  void Store(FileStateDb& db, std::optional<ReadRightsRecord>& record, std::vector<Work>& group) {
    PathList tracked;
    VolumeFileTimes changes;
    std::vector<ReadRightsRecord::Committed> committed;
    for (const Work& work : group) {
      if (!work.reads.empty()) committed.push_back({work.backup_time, &work.reads});
    }
    if (!committed.empty()) {
      if (!record) record.emplace();
      record->Confirm(committed);
    }
    for (Work& work : group) {
      for (const std::string& base : work.temp_bases) RemoveFragmentFiles(base);
      // Here rather than on the sender's path: looking up each path's volume is per-file work.
      for (size_t i = 0; i < work.tracked.size(); ++i) {
        AddChangeRecord(changes, work.tracked[i], work.read_times[i]);
      }
      std::move(work.tracked.begin(), work.tracked.end(), std::back_inserter(tracked));
    }
    if (!db.SetStates(tracked, FILE_STATE_TRACKED)) *failed_ = true;
    ClearFileChangesByMap(changes);
    for (size_t i = 0; i < group.size(); ++i) {
      Post(status_, std::make_unique<PipeMessage>(MSG_COMMIT_DONE));
    }
  }

  MessageQueue* status_;
  std::atomic<bool>* failed_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Work> waiting_;  // handed over, not yet taken
  bool storing_ = false;       // a group is being stored
  int finishing_ = 0;          // callers of Finish waiting: what waits goes at once
  bool quit_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

void SenderThread::Commit(const PreparedFileArray& batch,
                          const std::vector<std::string>& rejected, uint32_t backup_time,
                          std::vector<VersionRead> reads, LocalCommit& local) {
  Post(status_, std::make_unique<PipeMessage>(MSG_COMMIT_START));
  UpdateHash(batch);
  std::unordered_set<std::string> refused(rejected.begin(), rejected.end());
  LocalCommit::Work work;
  work.backup_time = backup_time;
  work.reads = std::move(reads);
  for (const PreparedFile& file : batch) {
    // A refused patch advances the hash on both sides but stores no version; its file state
    // stays full so that the next run sends it whole.
    if (refused.count(file.path) == 0) {
      manifest_.AddVersion(file.path, file.version);
      if (!IsClientDataFile(file.path)) {
        work.tracked.push_back(file.path);
        work.read_times.push_back(file.read_time);
      }
    }
  }
  for (const PreparedFile& file : batch) {
    if (!file.temp_base.empty()) work.temp_bases.push_back(file.temp_base);
  }
  local.Start(std::move(work));
}

int32_t SenderThread::SendBatches() {
  LocalCommit local(status_, &state_write_failed_);
  // Opened at the first batch that has versions to record, then kept for the run: opening it
  // costs more than recording a batch.
  std::optional<ReadRightsRecord> record;
  int retries = 0;
  int64_t waited = 0;
  for (;;) {
    PreparedFileArray batch = queue_.TakeBatch();
    if (ThreadShouldStop()) return RESULT_CANCELLED;
    if (batch.empty()) break;
    while (!batch.empty()) {
      if (ThreadShouldStop()) return RESULT_CANCELLED;
      int64_t files = 0;
      int64_t bytes = 0;
      std::vector<std::string> rejected;
      // No version reaches the server without its record of who could read it.
      std::vector<VersionRead> reads;
      uint32_t read_at = 0;
      auto record_reads = [&](uint32_t backup_time) {
        reads = ReadsOf(batch, rejected);
        read_at = backup_time;
        if (reads.empty()) return true;
        if (!record) record.emplace();
        return record->RecordPending(backup_time, reads);
      };
      int32_t result =
          SendBackup(connection_, active_.user_name, active_.password, active_.machine_id, batch,
                     &files, &bytes, status_, details_, manifest_, &rejected, record_reads);
      if (result == RESULT_OK) {
        // The server has committed: so must we, stop or not.
        Commit(batch, rejected, read_at, std::move(reads), local);
        if (ThreadShouldStop()) return RESULT_CANCELLED;
        break;
      }
      if (ThreadShouldStop()) return RESULT_CANCELLED;
      switch (result) {
        case SERVER_QUOTA_EXCEEDED:
          LogError("Quota exceeded.  Stopping backup.");
          return result;
        case SERVER_UPGRADE_REQUIRED:
          LogError("Client upgrade required.  Stopping backup.");
          return result;
        case RESULT_FRAGMENT_MISSING:
          return result;
        case RESULT_CERTIFICATE_REJECTED:
          LogError("Unable to verify SSL Certificates.  Stopping backup.");
          return result;
        case RESULT_FILE_STATE_CORRUPT:
          return result;  // this computer cannot keep its records: no retry will
        case SERVER_BAD_FILESIZE:
          // The named file left the batch; the rest goes at once. What the attempt counted is
          // counted again then.
          if (bytes != 0) Post(status_, std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, -bytes, 0));
          continue;
        default:
          break;
      }
      Post(status_, std::make_unique<PipeMessage>(MSG_SEND_PROGRESS, -bytes, 0));
      ++retries;
      waited += kRetryWaitMs;
      if (result == RESULT_CONNECT_FAILED) {
        if (waited >= kRetryBudgetMs) {
          LogError("Couldn't send all files to zarn servers after %d retries.", retries);
          return result;
        }
        sleep_(kRetryWaitMs);
        continue;
      }
      LogError("Error sending files to zarn servers: %d", result);
      if (result == RESULT_RECEIVE_FAILED && waited == kRetryWaitMs) continue;
      if (waited >= kRetryBudgetMs) {
        LogError("Couldn't send all files to zarn servers after %d retries.", retries);
        return result;
      }
      sleep_(waited);
    }
  }
  local.Finish();
  ClearSynchronizedChanges();
  return RESULT_OK;
}

}  // namespace zarn
