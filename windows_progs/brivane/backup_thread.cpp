#include "brivane/backup_thread.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string>

#include "brivane/backup_set_categories.h"
#include "brivane/change_computation.h"
#include "brivane/client_files.h"
#include "brivane/deletion_check.h"
#include "brivane/prepared_file.h"
#include "brivane/prepared_file_queue.h"
#include "brivane/read_rights_record.h"
#include "brivane/server_connection.h"
#include "brivane/server_reply.h"
#include "core/backup_history_writer.h"
#include "core/black_list.h"
#include "core/change_database.h"
#include "core/configuration_store.h"
#include "core/data_keys.h"
#include "core/file_state_db.h"
#include "core/file_time.h"
#include "core/filter_log_environment.h"
#include "core/filter_log_lock.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/log_file.h"
#include "core/manifest.h"
#include "core/message_queue.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/scans.h"
#include "core/stored_manifest.h"
#include "core/text_helpers.h"
#include "core/unlisted_folders.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/process_memory.h"

namespace zarn {

struct RunState {
  // Every reader of the run reaches each folder of the selection once and reads from there.
  platform::HeldFolderScope held_folders;
  HistoryEntry history;
  BackupSetPaths backup_set;
  ChangeSummary summary;
  UnlistedFolders unlisted;  // by the scans
  bool set_scan_again = false;  // the scans that met one of them
  bool fs_scan_again = false;
  int64_t run_start = 0;
  bool filter_locked = false;
  std::unique_ptr<ConfigurationStore> store;
  // Changes the run may have missed (the scans asked for could not be recorded): the result
  // of a run that otherwise succeeds.
  int32_t unsure = RESULT_OK;
};

namespace {

constexpr int64_t kTransferPollMs = 100;

int64_t Now() { return platform::CurrentClock().NowUnix(); }

// True once `days` warning days minus one day have passed since `since`.
bool PeriodOver(int64_t since) {
  const int64_t hours = GetWarningDays() * 24 - 24;
  return Now() >= since + hours * 3600;
}

bool IsFilterLogCode(int32_t result) {
  return (static_cast<uint32_t>(result) & 0xFF000000u) == 0xF0000000u;
}

// The run's manifest as the filter-log updater asks about it.
class RunManifestFacts : public FilterLogManifest {
 public:
  explicit RunManifestFacts(const Manifest& manifest) : manifest_(manifest) {}
  std::optional<ManifestFileFacts> FindFile(const std::string& path) const override {
    const ManifestFile* file = manifest_.FindFile(path);
    if (file == nullptr) return std::nullopt;
    const FileVersion& newest = file->GetNewest();
    return ManifestFileFacts{newest.GetModifiedTime(), newest.GetSize()};
  }

 private:
  const Manifest& manifest_;
};

// Without the recorded changes the run cannot tell what to send, nor which files it does not
// cover: it sends nothing and leaves every record for the next run. A filter-log code, so that
// it reads as the change log it is ("Unable to update log").
int32_t ChangesUnread() {
  LogError("Unable to read the changes recorded since the last backup; they are left for the "
           "next run");
  return FILTER_DB_FAILED;
}

// Every file state back to whole-file sending, the change records dropped and both scans
// asked for. False, with nothing else changed, when the states cannot be reset: the records
// still tell the tracked files' changes, and the rebase stays asked for.
bool Rebase() {
  if (!FileStateDb().ResetFileStates()) {
    LogError("Unable to reset file states; nothing is backed up until they can be");
    return false;
  }
  ClearChangeDatabase();
  SetSetScanPending(true);
  SetFsScanPending(true);
  SetRebase(false);
  return true;
}

// The scans asked for (options set_scan and fs_scan); each clears its option once its findings
// are recorded. False when the run was asked to stop.
// Folders the scans could not list join the run's; a scan that met one is due again once the
// run ends, so that the next run looks at them again.
bool RunRequestedScans(RunState& run) {
  size_t unlisted = run.unlisted.folders().size();
  if (GetSetScanPending()) {
    ScanBackupSets(*run.store, nullptr, nullptr, &run.unlisted);
    run.set_scan_again = run.set_scan_again || run.unlisted.folders().size() > unlisted;
    unlisted = run.unlisted.folders().size();
  }
  if (ThreadShouldStop()) return false;
  if (GetFsScanPending()) {
    run.store->ScanFileSystem(&run.unlisted);
    run.fs_scan_again = run.fs_scan_again || run.unlisted.folders().size() > unlisted;
  }
  return !ThreadShouldStop();
}

bool ScansPending() { return GetSetScanPending() || GetFsScanPending(); }

// Files of the run that it left out, each named in the log where it was left out: unreadable,
// open elsewhere, no room to prepare it.
int64_t FilesLeftOut(const HistoryDetails& details) {
  int64_t n = 0;
  for (const auto& entry : details) {
    const uint32_t flags = entry.value.flags;
    if ((flags & HISTORY_FAILED) == HISTORY_FAILED ||
        (flags & HISTORY_SKIPPED_OPEN) == HISTORY_SKIPPED_OPEN)
      ++n;
  }
  return n;
}

bool HoldsLiveFiles(const Manifest& manifest) {
  bool live = false;
  manifest.ForEachFile([&live](const ManifestFile& file) {
    if (!live && file.GetNewest().IsLive() && !IsClientDataFile(file.GetPath())) live = true;
  });
  return live;
}

}  // namespace

BackupThread::BackupThread(MessageQueue& status, BackupRunServices services)
    : status_(status), services_(std::move(services)) {}

BackupThread::~BackupThread() = default;

void BackupThread::Push(uint32_t code) { status_.Push(std::make_unique<PipeMessage>(code)); }

int32_t BackupThread::Run() {
  LogMessage("Starting backup");
  if (IsSuspended()) {
    LogWarning(
        "Automatic and scheduled backups are suspended; please re-enable to continue normal "
        "operation");
  }
  encryption_type_ = GetEncryptionType();
  account_ = services_.account ? *services_.account : CurrentSyncAccount();
  connection_ = services_.make_connection ? services_.make_connection()
                                          : ServerConnection::FromSettings();
  RunState run;
  Push(MSG_BACKUP_START);
  run.run_start = Now();
  int32_t result = RunSteps(run);
  if (run.set_scan_again) SetSetScanPending(true);
  if (run.fs_scan_again) SetFsScanPending(true);
  // A file of the selection left out is no success, however well the rest went.
  if (const int64_t left_out = FilesLeftOut(run.history.details); left_out > 0) {
    LogError("%" PRId64 " files could not be backed up; each is named above", left_out);
    if (result == RESULT_OK) result = RESULT_OPEN_FAILED;
  }
  if (result == RESULT_OK) result = run.unsure;
  return EndSteps(run, result);
}

int32_t BackupThread::RunSteps(RunState& run) {
  if (!IsConfigured()) return RESULT_NOT_CONFIGURED;

  try {
    run.store = std::make_unique<ConfigurationStore>();
  } catch (const std::exception& e) {
    LogError("Unable to read the backup configuration: %s", e.what());
    return RESULT_NOT_CONFIGURED;
  }
  // A selection that could not be read must never be taken for "nothing selected": that would
  // delete the whole backup from the server.
  if (!run.store->Load()) {
    LogError("Unable to read the backup configuration; nothing is backed up or deleted");
    return RESULT_NOT_CONFIGURED;
  }
  if (ThreadShouldStop()) return RESULT_CANCELLED;

  if (PeriodOver(GetLastScan())) {
    SetSetScanPending(true);
    SetFsScanPending(true);
  }
  if (GetRebase() && !Rebase()) return RESULT_FILE_STATE_CORRUPT;

  LockFilterLog();
  run.filter_locked = true;
  if (ScansPending()) Push(MSG_PHASE_SCANNING);
  if (!RunRequestedScans(run)) return RESULT_CANCELLED;
  UpdateFilterFolderList(*run.store);
  UnlockFilterLog();
  run.filter_locked = false;
  if (ThreadShouldStop()) return RESULT_CANCELLED;

  Push(MSG_PHASE_CONNECTING);
  int32_t result = SyncManifest(*connection_, account_, &status_, &manifest_, &encryption_type_,
                                &manifest_taken_anew_, services_.stored_layout);
  if (result != RESULT_OK) return result;
  // Reading the manifest leaves its transients in the heap; handed back, they do not stay
  // resident under the backup set built next, where a large run peaks.
  platform::ReturnFreedMemory();

  result = SettleEncryptionType();
  if (result != RESULT_OK) return result;

  Push(MSG_PHASE_BUILD_SET);
  LockFilterLog();
  run.filter_locked = true;
  if (services_.update_filter_log) {
    RunManifestFacts facts(*manifest_);
    result = services_.update_filter_log(&facts);
  }
  if (result != RESULT_OK && !IsFilterLogCode(result)) return result;
  // A filter-log code only reports what the pass repaired; the run's own outcome replaces it.
  result = MakeUpForLostRecords(run);
  if (result != RESULT_OK) return result;

  FolderTreeReleaser{}(GetBlackList(true));
  bool changes_read = true;
  if (!WriteBackupSetCategories(*run.store, UnixTimeToFileTime(run.run_start), run.backup_set,
                                manifest_.get(), &changes_read, &run.unlisted)) {
    return RESULT_CANCELLED;
  }
  if (!changes_read) return ChangesUnread();
  bool selection_empty = run.backup_set.empty();
  run.backup_set.Insert(kSetMapUploadName);
  run.backup_set.Insert(kLogUploadName);
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  if (selection_empty && HoldsLiveFiles(*manifest_)) {
    LogError(
        "The backup selection came back empty while files are backed up; nothing is deleted "
        "from the Zarn servers");
    return RESULT_NOT_CONFIGURED;
  }

  Push(MSG_PHASE_ANALYZING);
  FileStateDb states;
  if (!states.Synchronize(*manifest_, run.backup_set)) return RESULT_FILE_STATE_CORRUPT;

  Push(MSG_PHASE_CHANGES);
  result = ComputeChanges(run.backup_set, states, *manifest_, run.history, run.summary,
                          &run.unlisted);
  if (result == FILTER_DB_FAILED) return ChangesUnread();
  // What is sent is in the summary now. Handing back what the set and its building held keeps
  // the transfer's threads from adding their memory on top of it: the peak of a large run.
  run.backup_set = BackupSetPaths();
  platform::ReturnFreedMemory();
  if (result != RESULT_OK) return result;
  result = ConfirmPendingDeletions(*run.store, states, &run.unlisted);
  if (result != RESULT_OK) return result;
  status_.Push(std::make_unique<PipeMessage>(MSG_BACKUP_TOTAL, run.summary.total));
  status_.Push(std::make_unique<PipeMessage>(MSG_SEND_TOTAL_ADD,
                                             run.summary.estimate - run.summary.total));

  if (run.summary.changes.empty() && states.CountByState(FILE_STATE_PENDING) == 0 &&
      !PeriodOver(GetLastSimpleMap())) {
    return RESULT_OK;
  }
  if (ThreadShouldStop()) return RESULT_CANCELLED;

  result = Transfer(run);
  if (ThreadShouldStop()) return RESULT_CANCELLED;
  if (result != RESULT_CANCELLED) {
    Push(MSG_COMMIT_START);
    VacuumChangeDatabase();
    states.Vacuum();
  }
  return result;
}

int32_t BackupThread::MakeUpForLostRecords(RunState& run) {
  // A pass that reset the file states or found the watcher blind (this run's, or one since the
  // scans above) asked for a rebase or the scans: what the watcher's record lost (a file made,
  // a change while it was blind) is found now, under the lock the run holds from here on,
  // instead of by the next run after this one ended 0 without it.
  if (GetRebase() && !Rebase()) return RESULT_FILE_STATE_CORRUPT;
  if (!ScansPending()) return RESULT_OK;
  if (!RunRequestedScans(run)) return RESULT_CANCELLED;
  if (ScansPending()) {
    LogError("Unable to record the scans that make up for changes the filter may have missed; "
             "the run cannot tell that it found every change");
    run.unsure = FILTER_DB_FAILED;
  }
  return RESULT_OK;
}

int32_t BackupThread::SettleEncryptionType() {
  if (encryption_type_ == ENCRYPTION_NOT_SET) {
    int64_t quota_kb = 0;
    int server_type = ENCRYPTION_NOT_SET;
    if (connection_->GetMachineInfo(account_.user_name, account_.password, account_.machine_id,
                                    account_.computer_name, &quota_kb,
                                    &server_type) == RESULT_OK) {
      SetCacheQuota(quota_kb == -1 ? -1 : quota_kb * 1024);
      encryption_type_ = server_type;
      if (server_type != ENCRYPTION_NOT_SET && GetEncryptionType() == ENCRYPTION_NOT_SET) {
        LogMessage("Fetched encryption type from Zarn servers, setting in registry");
        SetEncryptionType(server_type);
      }
    }
  }
  if (ThreadShouldStop()) return RESULT_CANCELLED;

  // A user with a personal key is never moved onto the built-in key by the server's word.
  if (GetEncryptionType() == ENCRYPTION_PERSONAL_KEY &&
      encryption_type_ != ENCRYPTION_PERSONAL_KEY) {
    LogError("Zarn servers report encryption type %d, but a personal key is set on this computer",
             encryption_type_);
    return RESULT_KEY_MISMATCH;
  }
  if (encryption_type_ == ENCRYPTION_BUILT_IN_KEY) {
    if (!SetDefaultDataKey(&key_)) return RESULT_KEY_MISMATCH;
  } else if (encryption_type_ == ENCRYPTION_PERSONAL_KEY) {
    if (!LoadUserKeyFile(&key_)) {
      LogError("User encryption set, but no key available");
      return RESULT_KEY_MISMATCH;
    }
  } else {
    LogError("No encryption type set: %d", encryption_type_);
    return RESULT_KEY_MISMATCH;
  }
  return RESULT_OK;
}

int32_t BackupThread::Transfer(RunState& run) {
  PreparedFileQueue queue;
  PrepareThread preparer(std::move(run.summary.changes), queue, run.history.details, &status_,
                         &key_, services_.prepare);
  SenderThread sender(*connection_, queue, *manifest_, &status_, &run.history.details);
  sender.SetCredentials({account_.user_name, account_.password, account_.machine_id});
  if (!sender.Start()) {
    LogError("Unable to start the sender");
    return RESULT_OUT_OF_MEMORY;
  }
  if (!preparer.Start()) {
    LogError("Unable to start the file preparation");
    queue.Finish();  // the sender sends what it has and ends
    sender.Wait();
    return RESULT_OUT_OF_MEMORY;
  }
  for (;;) {
    if (ThreadShouldStop()) {
      sender.RequestStop();
      preparer.RequestStop();
      sender.Wait();
      preparer.Join();
      return RESULT_CANCELLED;
    }
    if (!sender.IsRunning()) break;
    SleepUnlessStopped(kTransferPollMs);
  }
  const int32_t sent = sender.Wait();
  // A sender that ended early (quota, upgrade, certificate) abandoned the queue; the preparer
  // must not go on reading files nobody will send.
  if (preparer.IsRunning()) preparer.RequestStop();
  preparer.Join();
  const int32_t prepared = preparer.GetExitCode();
  int32_t result = sent;
  if (sent == RESULT_OK && prepared != RESULT_OK) result = prepared;
  if (sent == RESULT_OK && prepared == RESULT_OK) SetLastSimpleMap(Now());
  return result;
}

int32_t BackupThread::EndSteps(RunState& run, int32_t result) {
  Push(MSG_COMMIT_START);
  // A run whose records cannot be kept on this computer (a full disk) did not commit: the
  // stored manifest would part from the server's, the history would not show the run.
  run.history.end = DateTime::Now();
  run.history.result = result;
  const bool history_written = WriteBackupHistory(run.history);
  if (!history_written && result == RESULT_OK) result = RESULT_FILE_STATE_CORRUPT;
  // The history first, so that its details are gone before the manifest is compressed: after a
  // large run the two together were the engine's peak of memory.
  run.history.details = HistoryDetails();
  if (manifest_ && !StoreManifest(*manifest_, services_.stored_layout) && result == RESULT_OK) {
    result = RESULT_FILE_STATE_CORRUPT;
    if (history_written) SetBackupHistoryResult(run.history.backup_id, result);
  }
  // The record of who could read each version keeps no more than the manifest does.
  if (manifest_) {
    ReadRightsRecord().Prune(*manifest_, manifest_taken_anew_, Now());
  }
  RotateLogFile();
  if (run.filter_locked) UnlockFilterLog();
  run.filter_locked = false;
  CleanPreparedFiles();
  status_.Push(std::make_unique<PipeMessage>(MSG_BACKUP_STOP, result));
  LogMessage("Finished backup with code: %d", result);
  if (result == SERVER_UPGRADE_REQUIRED) {
    SetLastRequiredVersion(static_cast<int64_t>(PackClientVersion(GetClientVersion())));
  }
  if (services_.check_update) CheckForUpdate(result);
  return result;
}

void BackupThread::CheckForUpdate(int32_t result) {
  uint64_t latest = 0;
  const std::string installer = connection_->DownloadUpdate(&latest);
  if (latest != 0) DeleteOldInstallers(latest);
  if (!installer.empty()) {
    status_.Push(std::make_unique<UpdatePipeMessage>(latest, result == SERVER_UPGRADE_REQUIRED,
                                                     installer + " /SILENT"));
  }
}

void DeleteOldInstallers(uint64_t latest) {
  const int a_max = static_cast<int>(latest & 0xFFFF);
  const int b_max = static_cast<int>((latest >> 16) & 0xFFFF);
  const int c_max = static_cast<int>((latest >> 32) & 0xFFFF);
  const int d_max = static_cast<int>((latest >> 48) & 0xFFFF);
  const std::string folder = GetFilterListPath(1) + "\\";
  platform::FileSystem& fs = platform::CurrentFileSystem();
  char name[64];
  for (int a = 0; a <= std::min(a_max, 9); ++a) {
    const int b_top = a == a_max ? std::min(b_max, 9) : 9;
    for (int b = 0; b <= b_top; ++b) {
      const int c_top = a == a_max && b == b_max ? std::min(c_max, 9) : 9;
      for (int c = 0; c <= c_top; ++c) {
        const int d_top = a == a_max && b == b_max && c == c_max ? std::min(d_max - 1, 9) : 9;
        for (int d = 0; d <= d_top; ++d) {
          std::snprintf(name, sizeof name, "zarn-%d_%d_%d_%d.exe", a, b, c, d);
          fs.Delete(folder + name);  // most never existed
        }
      }
    }
  }
}

void RunBackupJob(MessageQueue& status) {
  BackupThread run(status);
  run.Run();
}

}  // namespace zarn
