// The filter-log updater: every 10 seconds (and once more at the start of each backup run) a
// pass switches the change watcher to a fresh raw log, folds the log it was writing and any
// older ones left behind into the ChangeDatabase, and deletes them. When the watcher missed
// changes (a STARTUP without SHUTDOWN: it was not running), the tracked files that may have
// changed are marked to be sent whole; after any other failure every file state is reset, the
// ChangeDatabase emptied and both scans requested, so nothing that changed is ever skipped.
//
// Raw logs are "filter_raw.log" in the data folder and "filter_raw.log.1", ".2" ... The
// watcher creates the log it is switched to; a log the updater has to empty instead of
// deleting is recreated for owner and group only (0660). Files are reached through
// platform::CurrentFileSystem().
//
// A watcher that cannot read its list of watched folders watches nothing: when its status word
// says so, the pass has the list written again from the configuration (and fails as for any
// other non-zero word, so the next backup sends whatever may have changed).
//
// Passes are serialised by the filter-log lock (filter_log_lock.h). The thread stops
// cooperatively: it tests its stop request between passes, never inside one.
#pragma once

#include <cstdint>
#include <string>

#include "core/counted_log_line.h"
#include "core/filter_control.h"
#include "core/filter_log_environment.h"
#include "core/worker_thread.h"

namespace zarn {

// Old logs together above this size (more than one of them) are deleted unparsed.
constexpr int64_t kFilterLogsSizeLimit = 157286400;  // 150 MiB
// Logs are deleted unparsed, and the pass resets, while the ChangeDatabase's rows take more than
// this: what the watcher logs is bounded per log, what the logs fold into is bounded here, so
// that a user who makes the watcher log without end (renaming one file back and forth) cannot
// fill root's disk between backups.
constexpr int64_t kChangeDatabaseSizeLimit = 256 * 1024 * 1024;

class FilterLogUpdater {
 public:
  static constexpr int64_t kPassIntervalMs = 10000;

  // Both must outlive the updater.
  FilterLogUpdater(FilterControl& control, FilterLogEnvironment& env,
                   int64_t change_database_limit = kChangeDatabaseSizeLimit);
  ~FilterLogUpdater();  // Stop
  FilterLogUpdater(const FilterLogUpdater&) = delete;
  FilterLogUpdater& operator=(const FilterLogUpdater&) = delete;

  // Starts the thread that runs a pass every kPassIntervalMs (on the process clock). False
  // when it already runs or cannot start.
  bool Start();
  // Asks the thread to stop and joins it; a pass under way is finished first.
  void Stop();

  // One pass. With take_lock the pass holds the filter-log lock (the backup run passes false
  // because it holds the lock already). manifest serves a recovery; null loads the stored one.
  // Returns 0 or a FILTER_* result; the recovery or reset has been done by then, or, when the
  // file states could not be written, asked of the next backup (RequestRebase). Either way both
  // scans are asked for: the backup that follows runs them before it computes changes.
  int32_t UpdateFilterLog(bool take_lock, const FilterLogManifest* manifest);

  // Switches the watcher to a new log and folds and deletes the old ones. blind_time is set
  // when a folded log shows the watcher missed changes (then or with FILTER_BLIND).
  int32_t RotateFilterLog(int64_t& blind_time);

  // Marks every tracked file (state 1) for a whole send unless the manifest and the file, or
  // the ChangeDatabase, show it did not change while the watcher was blind. A null manifest
  // marks every tracked file. When the states cannot be read or written, the next backup
  // resets them all instead.
  void RecoverBlindFilter(int64_t blind_time, const FilterLogManifest* manifest);

 private:
  void Entry();
  // No file is tracked: on a new installation the watcher's first log and first blind period
  // are expected and cost nothing, so they are logged as messages, not errors.
  bool NothingBackedUpYet();
  // The file states could not be reset or marked: the next backup resets them (and empties the
  // ChangeDatabase) before it computes changes.
  void RebaseAtNextBackup();

  // The last rotation's blind period came only from the watcher's first log (which starts with
  // STARTUP by design).
  bool blind_expected_ = false;
  // Lost-events marks in the logs of the pass under way.
  int64_t pass_blind_marks_ = 0;
  // Blind passes: a user can make the watcher lose track at every pass (a change it cannot
  // record), so their lines are counted and written about once a minute.
  CountedLogLine blind_passes_;

  FilterControl& control_;
  FilterLogEnvironment& env_;
  const int64_t change_database_limit_;
  WorkerThread thread_;
};

// Passes run in this process so far (the black list is rebuilt every 360th).
uint32_t FilterLogPassCount();

// Empties a raw log in place (creating it when missing) and leaves it readable and writable
// by owner and group only, whatever mode it had. False on failure.
bool EmptyFilterLog(const std::string& name);

// "<base>" for index 0, "<base>.<index>" otherwise.
std::string FilterLogName(const std::string& base, int index);

}  // namespace zarn
