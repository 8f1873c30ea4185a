// The PrepareThread: the first worker of a backup run. It prepares every changed file of the
// run (whole, or as a patch of the blocks its change records name), reading files that another
// program holds open through a volume snapshot when open-file backup is on, and queues the
// results for the sender; then it prepares the compressed log ("zarn.log") and the backup-set
// description ("simple.map") and marks the queue finished.
//
// The thread ends with RESULT_OK, or RESULT_SNAPSHOT_FAILED, RESULT_OPEN_FILES_DISABLED,
// RESULT_OPEN_FAILED (in that priority) when files could not be read or prepared (a read error,
// a full temporary folder, or one whose free space above its reserve would not hold the file's
// fragments: temp_folder_room.h; the client's own files count too), FILTER_DB_FAILED when a tracked file's
// change records could not be read (the file is left out, its records stay for the next run), or
// RESULT_CANCELLED when asked to stop (tested between every step and inside every read loop) or
// when the queue's consumer is gone. Whatever way it ends, the queue is marked finished, so the
// sender never waits for it. Files that fail are logged and left out; their history details keep
// the flags set so far, with HISTORY_FAILED for a file that could not be prepared. A file that
// changed while it was read is no failure: its change records stay for the next run.
//
// Many changed files are prepared by a few workers at once (each file whole on one of them, so
// its fragments are the same bytes whichever prepares it); the queue then holds them in the
// order they were finished.
//
// Created and owned by the backup run; started once. Control calls from the owner's thread.
#pragma once

#include <openssl/blowfish.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brivane/file_preparation.h"
#include "brivane/prepared_file_queue.h"
#include "brivane/temp_folder_room.h"
#include "core/change_database.h"
#include "core/erasure_coder.h"
#include "core/file_state_db.h"
#include "core/history_entry.h"
#include "core/worker_thread.h"

namespace zarn {

class MessageQueue;

class PrepareThread {
 public:
  // What the thread asks of the rest of the engine; each unset member uses the engine's own.
  struct Environment {
    // One filter-log pass without taking the filter-log lock (the run holds it). Unset: none.
    std::function<void()> filter_log_pass;
    // The path's file state (FileStateDb::GetState). Unset: every changed file's state is read
    // at the first question, in one transaction (nothing changes one before it is prepared).
    std::function<int(const std::string& path)> file_state;
    // The path's change summary up to the cut-off (GetChangedRanges of SplitVolumePath).
    std::function<ChangeRanges(const std::string& path, int64_t cutoff)> changed_ranges;
    // Workers preparing changed files at once. Unset: chosen from the machine and the count.
    std::optional<size_t> workers;
  };

  // changes: full paths to prepare, once each; a run points them at its history details' keys
  // (a copy of every changed path is a large share of a first run's memory). details: the run's
  // history details (entries are updated, never added); status may be null; key null: nothing
  // is enciphered. The paths, queue and details must outlive the thread.
  PrepareThread(PathRefs changes, PreparedFileQueue& queue, HistoryDetails& details,
                MessageQueue* status, const BF_KEY* key, Environment environment = {});
  ~PrepareThread();  // asks the thread to stop and joins it
  PrepareThread(const PrepareThread&) = delete;
  PrepareThread& operator=(const PrepareThread&) = delete;

  // Runs Entry on a worker thread. False when it cannot start.
  bool Start();
  void RequestStop() { thread_.RequestStop(); }
  void Join() { thread_.Join(); }
  bool IsRunning() const { return thread_.IsRunning(); }
  // Entry's result once the thread has ended.
  int32_t GetExitCode() const { return exit_code_.load(); }

  // The thread's work; callable directly on a worker thread (tests).
  int32_t Entry();

 private:
  struct SnapshotMember {
    size_t index;  // in changes_
    std::string path;
    std::string path_on_volume;
  };
  struct SnapshotGroup {
    std::string device;
    std::vector<SnapshotMember> members;
  };

  // Opens changes_[index] and prepares it, or notes it for a snapshot, or notes the failure.
  // False when the thread must end (stop requested or the queue refused).
  bool PrepareChanged(size_t index, const dispersal_setup& coder,
                      std::vector<SnapshotGroup>& groups);
  // PrepareChanged for every changed file, by several workers when there are many.
  bool PrepareAllChanged(std::vector<SnapshotGroup>& groups);
  // Prepares changes_[index] (path), open as file, and queues it. False when the thread must end
  // (stop requested or the queue refused).
  bool PrepareOpenFile(size_t index, const std::string& path, std::unique_ptr<platform::File> file,
                       bool through_snapshot, int64_t read_time, const dispersal_setup& coder);
  // The file state of changes_[index].
  int FileStateOf(size_t index);
  // False when the thread must end.
  bool PrepareSnapshots(std::vector<SnapshotGroup>& groups);
  void PrepareClientFiles();
  // One of the client's own files ("zarn.log", "simple.map"), open as file, prepared whole.
  std::optional<PreparedFile> PrepareClientFile(const char* name, platform::File& file);
  HistoryFigures* FindDetail(const std::string& path);
  void Post(uint32_t code, const std::string& text = std::string());

  PathRefs changes_;
  PreparedFileQueue& queue_;
  HistoryDetails& details_;
  MessageQueue* status_;
  const BF_KEY* key_;
  Environment env_;
  DispersalSetupPtr coder_;
  TempFolderRoom room_;
  std::once_flag states_read_;
  std::optional<std::vector<uint8_t>> states_;  // one per change, when read
  std::mutex groups_lock_;  // snapshot groups, when several workers prepare
  std::atomic<bool> skipped_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> snapshot_failed_{false};
  std::atomic<bool> changes_unread_{false};
  std::atomic<int32_t> exit_code_{0};
  WorkerThread thread_;
};

}  // namespace zarn
