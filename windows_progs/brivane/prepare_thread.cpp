/*
 * Prepares a backup run's changed files on a worker thread and puts each prepared file on the
 * queue. Each changed path is first opened directly, possibly by several worker threads at once.
 * Files that another program holds open are grouped by device and later read from one volume
 * snapshot per device. Each file is prepared whole or as a patch of its changed blocks, according
 * to its file state, after room in the temporary folder is claimed. Client files follow; the queue
 * is finished whichever way the thread ends, and the exit code reports trouble in a fixed order of
 * precedence.
 */
#include "brivane/prepare_thread.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "brivane/client_files.h"
#include "brivane/temp_folder_room.h"
#include "brivane/volume_snapshot.h"
#include "core/file_time.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/volume_map.h"
#include "platform/shadow_copy.h"

namespace zarn {
namespace {

// Every coder, the thread's own and each worker's, is built with these piece counts and this block
// size.
constexpr int kCoderDataPieces = 9;
constexpr int kCoderCodedPieces = 3;
// Below this many files one thread prepares them all; starting workers is not worth it.
constexpr size_t kFilesPerWorker = 32;
constexpr size_t kMaxWorkers = 4;
// How often the preparing thread checks whether its workers are done and whether it was asked to
// stop.
constexpr int64_t kWorkerPollMs = 20;

// Enciphering is bound by the processor: one worker per two cores, the others are for the
// sender, the helper threads of large files and the rest of the machine.
size_t PreparationWorkers(size_t files, std::optional<size_t> requested) {
  // A requested count is still capped by the file count, so a request of 0 or 1 means one thread.
  // With no request, 8 cores and 100 files give min(4, 4, 3) = 3 workers, and 40 files give 1.
  if (requested) return std::min(*requested, files);
  const size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min({kMaxWorkers, std::max<size_t>(1, cores / 2), files / kFilesPerWorker});
}

// The file system reports a file that another program holds exclusively as busy.
bool IsSharingViolation(int error) { return error == EBUSY || error == ETXTBSY; }

std::string LastComponent(const std::string& path) {
  // Backslash is the separator, and a path without one is returned whole.
  const size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A user may swap any folder on the path for a link while root opens it: the file is reached
// without following such links, so what is read is the file at the path or nothing.
int OpenForBackup(const std::string& path, std::unique_ptr<platform::File>* file) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.no_follow = true;
  options.regular_only = true;
  options.walk_from_root = true;
  return platform::CurrentFileSystem().Open(path, options, file);
}

// Marks the queue finished when the thread ends, whichever way.
class FinishOnExit {
 public:
  explicit FinishOnExit(PreparedFileQueue& queue) : queue_(queue) {}
  // Finish then runs on every return path of Entry, the early cancels included.
  ~FinishOnExit() { queue_.Finish(); }
  FinishOnExit(const FinishOnExit&) = delete;
  FinishOnExit& operator=(const FinishOnExit&) = delete;

 private:
  PreparedFileQueue& queue_;
};

}  // namespace

PrepareThread::PrepareThread(PathRefs changes, PreparedFileQueue& queue,
                             HistoryDetails& details, MessageQueue* status, const BF_KEY* key,
                             Environment environment)
    : changes_(std::move(changes)),
      queue_(queue),
      details_(details),
      status_(status),
      key_(key),
      env_(std::move(environment)),
      coder_(dispersal_setup_new(kCoderDataPieces, kCoderCodedPieces, kEncoderBlockSize)) {
  // Without an injected source, the changed ranges come from the volume's change records, looked
  // up by device and path on the volume.
  if (!env_.changed_ranges) {
    env_.changed_ranges = [](const std::string& path, int64_t cutoff) {
      const VolumePath v = SplitVolumePath(path);
      return GetChangedRanges(VolumeFile{v.device, v.path}, cutoff);
    };
  }
}

PrepareThread::~PrepareThread() {
  thread_.RequestStop();
  thread_.Join();
}

bool PrepareThread::Start() {
  // The result is stored atomically so that another thread can read it after the thread ends.
  return thread_.Start([this] { exit_code_.store(Entry()); });
}

void PrepareThread::Post(uint32_t code, const std::string& text) {
  // A null status queue silences all progress messages; an empty text sends the code alone.
  if (status_ == nullptr) return;
  if (text.empty()) {
    status_->Push(std::make_unique<PipeMessage>(code));
  } else {
    status_->Push(std::make_unique<PipeMessage>(code, text));
  }
}

HistoryFigures* PrepareThread::FindDetail(const std::string& path) {
  HistoryFigures* detail = details_.Find(path);
  if (detail == nullptr) LogError("Unable to find a details entry for %s", path.c_str());
  return detail;
}

int32_t PrepareThread::Entry() {
  FinishOnExit finish(queue_);
  // The flags are cleared at each start, so the result reflects only this run's files.
  skipped_ = failed_ = snapshot_failed_ = changes_unread_ = false;
  std::vector<SnapshotGroup> groups;

  if (!PrepareAllChanged(groups)) return RESULT_CANCELLED;

  platform::ShadowCopyService& service = platform::CurrentShadowCopyService();
  // When this setup fails no snapshot is taken, so the grouped open files are not prepared and the
  // run reports a snapshot failure.
  if (const int32_t com = service.InitializeThread(); com != 0) {
    LogWarning("Failed to initialize COM for VSS: %d", com);
    snapshot_failed_ = true;
  } else {
    const bool go_on = PrepareSnapshots(groups);
    // FinishThread is called only after a successful InitializeThread.
    service.FinishThread();
    if (!go_on) return RESULT_CANCELLED;
  }

  if (ThreadShouldStop()) return RESULT_CANCELLED;
  PrepareClientFiles();
  if (ThreadShouldStop()) return RESULT_CANCELLED;

  Post(MSG_PREPARE_DONE);
  // A snapshot failure outranks skipped open files, which outrank failed opens, which outrank
  // unread change records. Example: a run with one skipped file and one unread record returns
  // RESULT_OPEN_FILES_DISABLED.
  if (snapshot_failed_) return RESULT_SNAPSHOT_FAILED;
  if (skipped_) return RESULT_OPEN_FILES_DISABLED;
  if (failed_) return RESULT_OPEN_FAILED;
  if (changes_unread_) return FILTER_DB_FAILED;
  return RESULT_OK;
}

int PrepareThread::FileStateOf(size_t index) {
  // An injected file_state is asked path by path. Otherwise all states are read once, by whichever
  // thread first needs one, and call_once makes the other workers wait for that read.
  if (env_.file_state) return env_.file_state(std::string(changes_[index]));
  std::call_once(states_read_, [this] { states_ = FileStateDb().GetStates(changes_); });
  // When the batch read gave no states, each file's state is read on its own.
  return states_ ? (*states_)[index] : FileStateDb().GetState(std::string(changes_[index]));
}

bool PrepareThread::PrepareChanged(size_t index, const dispersal_setup& coder,
                                   std::vector<SnapshotGroup>& groups) {
  // A false return is what stops the worker loops and cancels the run.
  if (ThreadShouldStop()) return false;
  const std::string path(changes_[index]);
  HistoryFigures* detail = FindDetail(path);
  std::unique_ptr<platform::File> file;
  // A sharing violation defers the file to a snapshot. Any other open error marks only this file
  // failed, and the run goes on.
  const int error = OpenForBackup(path, &file);
  if (error == 0) {
    if (!PrepareOpenFile(index, path, std::move(file), false, GetNowFileTime(), coder)) {
      return false;
    }
  } else if (IsSharingViolation(error)) {
    if (GetOpenFileBackup()) {
      if (detail) detail->flags |= HISTORY_SNAPSHOT;
      LogWarning("Switching open file to snapshot backup: %s", path.c_str());
      const VolumePath v = SplitVolumePath(path);
      // Workers may add busy files at the same time, so the groups are changed under groups_lock_.
      std::lock_guard<std::mutex> hold(groups_lock_);
      auto group = std::find_if(groups.begin(), groups.end(),
                                [&](const SnapshotGroup& g) { return g.device == v.device; });
      // A device gets its group the first time a busy file on it is found.
      if (group == groups.end()) group = groups.insert(groups.end(), SnapshotGroup{v.device, {}});
      group->members.push_back(SnapshotMember{index, path, v.path});
    } else {
      LogWarning("Skipping open file: %s", path.c_str());
      if (detail) detail->flags |= HISTORY_SKIPPED_OPEN;
      skipped_ = true;
    }
  } else {
    LogError("Failed to open file for backup: (%d: %s)", error, path.c_str());
    if (detail) detail->flags |= HISTORY_FAILED;
    failed_ = true;
  }
  return true;
}

bool PrepareThread::PrepareAllChanged(std::vector<SnapshotGroup>& groups) {
  const size_t workers = PreparationWorkers(changes_.size(), env_.workers);
  // With at most one worker, the files are prepared on this thread with the thread's own coder.
  if (workers <= 1) {
    for (size_t i = 0; i < changes_.size(); ++i) {
      if (!PrepareChanged(i, *coder_, groups)) return false;
    }
    return true;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> ended{false};  // a worker had to end: the others end too
  std::vector<std::unique_ptr<WorkerThread>> threads;
  for (size_t k = 0; k < workers; ++k) {
    auto thread = std::make_unique<WorkerThread>();
    const bool started = thread->Start([&] {
      // One coder is built per worker thread, so workers do not share the thread's coder.
      DispersalSetupPtr coder(
          dispersal_setup_new(kCoderDataPieces, kCoderCodedPieces, kEncoderBlockSize));
      // next gives out each index once. Once any PrepareChanged returns false, every worker stops
      // taking new files. Example: three workers may take 0, 1 and 2, and whichever finishes first
      // then takes 3.
      for (size_t i = next++; i < changes_.size() && !ended; i = next++) {
        if (!PrepareChanged(i, *coder, groups)) ended = true;
      }
    });
    if (started) threads.push_back(std::move(thread));
  }
  // When no worker could start, the files are prepared on this thread, as in the single-thread
  // case.
  if (threads.empty()) {
    for (size_t i = 0; i < changes_.size(); ++i) {
      if (!PrepareChanged(i, *coder_, groups)) return false;
    }
    return true;
  }
  // The workers see this thread's stop only when it is passed on to them.
  for (;;) {
    const bool running = std::any_of(threads.begin(), threads.end(),
                                     [](const auto& t) { return t->IsRunning(); });
    if (!running) break;
    // Workers check their own threads' stop flags, so this thread's stop is passed on to each of
    // them.
    if (ThreadShouldStop()) {
      for (auto& t : threads) t->RequestStop();
      break;
    }
    SleepUnlessStopped(kWorkerPollMs);
  }
  for (auto& t : threads) t->Join();
  // False, which cancels the run, when any worker ended early or this thread was told to stop.
  return !ended && !ThreadShouldStop();
}

bool PrepareThread::PrepareSnapshots(std::vector<SnapshotGroup>& groups) {
  for (SnapshotGroup& group : groups) {
    if (ThreadShouldStop()) return false;
    const std::string volume = GetMountPointForDevice(group.device);
    VolumeSnapshot snapshot;
    // A failed snapshot marks every file in its group and moves on to the next device.
    if (!CreateVolumeSnapshot(&snapshot, volume)) {
      for (const SnapshotMember& m : group.members) {
        if (HistoryFigures* detail = details_.Find(m.path)) detail->flags |= HISTORY_SNAPSHOT_FAILED;
      }
      LogWarning("Failed to snapshot %s for backup", volume.c_str());
      snapshot_failed_ = true;
      continue;
    }
    // The filter log pass runs once per snapshot here, not once per file as it does for direct
    // reads.
    if (env_.filter_log_pass) env_.filter_log_pass();
    const int64_t read_time = CopySnapshotInfo(snapshot);
    for (const SnapshotMember& m : group.members) {
      if (ThreadShouldStop()) {
        // The snapshot is deleted on every way out of the loop, cancels included.
        DeleteVolumeSnapshot(&snapshot);
        return false;
      }
      std::unique_ptr<platform::File> file;
      if (int error = OpenSnapshotFile(snapshot, m.path_on_volume, &file)) {
        LogError("Failed to open file for backup: (%d: %s:%s)", error,
                 snapshot.properties.device_path.c_str(), m.path_on_volume.c_str());
        if (HistoryFigures* detail = details_.Find(m.path)) detail->flags |= HISTORY_FAILED;
        failed_ = true;
        continue;
      }
      // Snapshot files are prepared on this thread alone, so the thread's own coder is used.
      if (!PrepareOpenFile(m.index, m.path, std::move(file), true, read_time, *coder_)) {
        DeleteVolumeSnapshot(&snapshot);
        return false;
      }
    }
    DeleteVolumeSnapshot(&snapshot);
  }
  return true;
}

bool PrepareThread::PrepareOpenFile(size_t index, const std::string& path,
                                    std::unique_ptr<platform::File> file, bool through_snapshot,
                                    int64_t read_time, const dispersal_setup& coder) {
  Post(MSG_PREPARE_FILE, LastComponent(path));
  if (!through_snapshot && env_.filter_log_pass) env_.filter_log_pass();
  const int64_t start_ms = GetNowMs();

  // Who could read it, from the descriptor read, before and after: a change of owner, mode or
  // ACL meanwhile leaves the narrower rights.
  platform::FileInfo before;
  // When this stat fails, the size is taken as 0 and rights cannot be worked out from before and
  // after.
  const bool known_before = file->Stat(&before) == 0;
  bool extended_acl = file->HasExtendedAcl();
  std::optional<PreparedFile> prepared;
  PrepareOutcome outcome = PrepareOutcome::kFailed;
  const int state = FileStateOf(index);
  bool changes_unread = false;
  // The fragments' room in the temporary folder, held while they are written; a file that does
  // not fit is left out (logged by the claim).
  std::optional<TempFolderRoom::Claim> room;
  // fits claims room sized for the chosen way of preparing, and room keeps the claim until the
  // fragments are written.
  auto fits = [&](int64_t temp_bytes) {
    room = room_.Take(temp_bytes, path);
    return room.has_value();
  };
  const int64_t size = known_before ? before.size : 0;
  const bool enciphered = key_ != nullptr;
  if (state == FILE_STATE_FULL) {
    if (fits(WholeFileTempBytes(size, enciphered)))
      prepared = PrepareWholeFile(coder, path, *file, key_, read_time, status_, &outcome);
  } else if (state == FILE_STATE_TRACKED) {
    // The changed ranges are asked for with read_time as the cutoff.
    const ChangeRanges ranges = env_.changed_ranges(path, read_time);
    // Without its records the file's changed blocks are unknown: an empty patch would pass for
    // the change and the records be cleared as sent.
    changes_unread = !ranges.complete;
    // A file whose records end in a removal yet is there again has unknown content: whole.
    const bool whole = ranges.kind == CHANGE_WHOLE || ranges.kind == CHANGE_RECREATED ||
                       ranges.kind == CHANGE_REMOVED ||
                       (ranges.kind == CHANGE_BLOCKS && ranges.size != -1 && ranges.blocks.empty());
    if (changes_unread) {
      // Left for the next run with its records.
    } else if (whole) {
      if (fits(WholeFileTempBytes(size, enciphered)))
        prepared = PrepareWholeFile(coder, path, *file, key_, read_time, status_, &outcome);
    } else {
      // The blocks are copied into a vector that PrepareFilePatch takes by move.
      std::vector<int64_t> blocks(ranges.blocks.begin(), ranges.blocks.end());
      const int64_t count = static_cast<int64_t>(blocks.size());
      if (fits(PatchTempBytes(count, kPatchBlockSize, enciphered)))
        prepared = PrepareFilePatch(coder, path, *file, key_, kPatchBlockSize, std::move(blocks),
                                    read_time, status_, &outcome);
    }
  } else {
    // For any other state prepared stays empty and outcome stays kFailed, so the file is reported
    // as failed below.
    LogError("Bad backup type for file: (%d: %s)", state, path.c_str());
  }
  room.reset();  // what was written is on disk (or removed again) by now
  platform::FileInfo after;
  if (prepared && known_before && file->Stat(&after) == 0) {
    extended_acl = extended_acl || file->HasExtendedAcl();
    prepared->read_rights = RightsOfRead(before, after, file->OthersMayPass(), extended_acl);
  } else if (prepared) {
    // Unknown rights are recorded as root's alone.
    prepared->read_rights = ReadRights{};
  }
  // The file is closed before the result is checked and queued.
  file.reset();
  // On a cancel the prepared fragments are removed, since they will not be queued, and false ends
  // all preparation.
  if (outcome == PrepareOutcome::kCancelled || ThreadShouldStop()) {
    if (prepared) RemovePreparedFile(*prepared);
    return false;
  }
  Post(MSG_PREPARE_FILE_DONE);

  if (prepared) {
    if (HistoryFigures* detail = FindDetail(path)) {
      detail->flags |= HISTORY_ENCODED;
      detail->prepare_time = GetNowMs() - start_ms;
    }
    // When Put fails, the fragments are removed and false ends the preparation.
    if (!queue_.Put(*prepared, false)) {
      RemovePreparedFile(*prepared);
      return false;
    }
  } else if (changes_unread) {
    LogError("Unable to read the recorded changes of %s; it is left for the next run",
             path.c_str());
    if (HistoryFigures* detail = details_.Find(path)) detail->flags |= HISTORY_FAILED;
    changes_unread_ = true;
  } else if (outcome != PrepareOutcome::kChanged) {
    // Not sent, so the run must not read as a success (a full temporary folder, a read error).
    LogError("Failed to prepare file for backup: %s", path.c_str());
    if (HistoryFigures* detail = details_.Find(path)) detail->flags |= HISTORY_FAILED;
    failed_ = true;
  }
  return true;
}

std::optional<PreparedFile> PrepareThread::PrepareClientFile(const char* name,
                                                             platform::File& file) {
  platform::FileInfo info;
  // When the size cannot be read, 0 is used for the room claim.
  const int64_t size = file.Stat(&info) == 0 ? info.size : 0;
  std::optional<TempFolderRoom::Claim> room = room_.Take(WholeFileTempBytes(size, false), name);
  if (!room) return std::nullopt;
  // Client files are prepared without a key and with read time 0; the room claim lasts until this
  // return.
  return PrepareWholeFile(*coder_, name, file, nullptr, 0, status_);
}

void PrepareThread::PrepareClientFiles() {
  std::unique_ptr<platform::File> file;
  // The log archive is sent only when WriteLogArchive returns true and the file opens. A failure
  // to prepare it marks the run failed, and the map file is still tried.
  if (WriteLogArchive() && OpenClientFile(GetDataFilePath(2), &file) == 0) {
    std::optional<PreparedFile> log = PrepareClientFile(kLogUploadName, *file);
    file.reset();
    if (!log) {
      LogError("Failed to prepare file for backup: %s", kLogUploadName);
      failed_ = true;
    } else if (!queue_.Put(*log, false)) {
      RemovePreparedFile(*log);
      // A failed Put stops the client files without reaching the Finish below; FinishOnExit still
      // finishes the queue.
      return;
    }
  }
  if (ThreadShouldStop()) return;
  file.reset();
  if (OpenClientFile(GetDataFilePath(6), &file) == 0) {
    std::optional<PreparedFile> map = PrepareClientFile(kSetMapUploadName, *file);
    file.reset();
    if (map) {
      // After the map is put, or removed because Put failed, the return skips the Finish below,
      // which is then left to FinishOnExit.
      if (!queue_.Put(*map, true)) RemovePreparedFile(*map);
      return;
    }
    LogError("Failed to prepare file for backup: %s", kSetMapUploadName);
    failed_ = true;
  }
  // Reached when the map file could not be opened or prepared.
  queue_.Finish();
}

}  // namespace zarn
