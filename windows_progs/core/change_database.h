// The ChangeDatabase: the SQLite file "changes.dat" in the data folder. The filter-log parser
// fills it from the watcher's raw logs (one files row per changed file, one ops row per logged
// operation); the backup run reads which files changed and, per file, whether the changed
// 4096-byte blocks suffice or the file must go whole, and removes what it has sent.
//
// Tables (exact statements in change_database.cpp):
//   files(id INTEGER PRIMARY KEY, device TEXT, filename TEXT), index files_filename_idx
//   ops(filename_id, timestamp, type, start, end), index ops_filename_idx
// timestamp is the raw log's time (100 ns units since 1601, UTC); start/end are the written byte
// range for WRITE, old and new length for TRUNCATE, 0/0 otherwise.
//
// Generation: a number in the file's header (SQLite's user_version) that changes whenever the
// files rows may be dropped by someone who cannot empty this process's file-id cache: when the
// tables are emptied (ClearChangeDatabase, which the configuration program runs from its own
// process) and when the schema is made anew. The writer reads it inside its transaction and
// empties the parser's file-id cache when it changed, so a cached id never outlives its row.
//
// Locking: one process-wide change-database lock. Every reader and cleaner holds it for its
// whole call; a writer holds it from Open until Commit or Rollback (or its destruction). Across
// processes SQLite's locks and the 60000 ms busy time-out order the accesses. The file is kept
// readable and writable by owner and group only (0660).
//
// Readers and cleaners never throw: they log and return what they have. Any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/sql_database.h"
#include "core/volume_map.h"

namespace zarn {

// A file named as the watcher names it: the volume's device name ("\Device\HarddiskVolume1")
// and the path on that volume, beginning with "\".
using VolumeFile = VolumePath;
using VolumeFileArray = VolumePathArray;

// Files with a cut-off time of their own (ClearFileChangesByMap).
using VolumeFileTimes = std::vector<std::pair<VolumeFile, int64_t>>;

// Operation types as stored in ops.type.
enum ChangeOpType : int {
  CHANGE_OP_WRITE = 0,
  CHANGE_OP_CREATE = 1,
  CHANGE_OP_RENAME = 2,
  CHANGE_OP_DELETE = 3,
  CHANGE_OP_TRUNCATE = 4,
};

// How a file must be sent.
enum ChangeKind : int {
  CHANGE_WHOLE = 0,      // send the whole file
  CHANGE_REMOVED = 1,    // deleted or renamed away
  CHANGE_RECREATED = 2,  // created again after being removed
  CHANGE_BLOCKS = 3,     // only writes and truncations: send the listed blocks
};

constexpr int64_t kChangeBlockSize = 4096;

// The summary of one file's operations. CHANGE_BLOCKS with no blocks and size -1: nothing to
// send.
struct ChangeRanges {
  ChangeRanges() : blocks(100) {}
  int kind = CHANGE_BLOCKS;
  int64_t size = -1;  // file length as the operations tell it; -1 while unknown
  std::unordered_set<int64_t> blocks;
  // False when the records could not be read (the file busy past the time-out, damaged): the
  // summary then tells nothing of what changed.
  bool complete = true;
};

// Folds one operation into a summary (the rules of GetChangedRanges).
void FoldChangeOp(ChangeRanges& ranges, int type, int64_t start, int64_t end);

// Raised by the writer when a whole log cannot be written.
class FilterLogUpdaterException : public std::runtime_error {
 public:
  explicit FilterLogUpdaterException(const std::string& text) : std::runtime_error(text) {}
};

// POSIX path of "changes.dat" (data file 3); empty when the data folder is unknown.
std::string ChangeDatabasePath();

// The writer: one instance per parsed log, on one thread; all rows go into one transaction.
class ChangeDatabase {
 public:
  ChangeDatabase();
  ~ChangeDatabase();  // rolls back and releases the lock when neither Commit nor Rollback ran
  ChangeDatabase(const ChangeDatabase&) = delete;
  ChangeDatabase& operator=(const ChangeDatabase&) = delete;

  // Takes the lock, makes sure the schema exists (creating it when the check fails, never
  // when the file is only busy; a file that is no database is moved aside first), opens,
  // begins the transaction and prepares the statements. Failure: the lock is released and
  // FilterLogUpdaterException carries "Failed to prepare filter log" or "Failed to open filter
  // log (<code>: <message>)".
  void Open();
  // The files row id of v, inserting the row when missing. A database error is logged as
  // "Failed to add file to filter log (<code>: <message>)" and gives -1.
  int64_t AddFile(const VolumeFile& v);
  // Inserts one ops row. A database error is logged as "Failed to add filter log entry
  // (<code>: <message>)" and gives false (nothing inserted).
  bool AddOp(int64_t id, int type, int64_t timestamp, int64_t start, int64_t end);
  // Commits, closes and releases the lock. A database error rolls back, releases the lock and
  // throws FilterLogUpdaterException "Failed to commit filter log (<code>: <message>)".
  void Commit();
  // Drops everything added since Open, closes and releases the lock. Never throws.
  void Rollback();

 private:
  void Close();

  std::unique_lock<std::recursive_mutex> lock_;
  std::unique_ptr<SqlDatabase> db_;
  SqlStatement find_file_;
  SqlStatement insert_file_;
  SqlStatement insert_op_;
  bool in_transaction_ = false;
};

// Files with at least one operation at or before the cut-off. Error: warning "Failed to get
// changed files (<code>: <message>)", the rows read so far, and *complete (when given) false.
VolumeFileArray GetChangedFiles(int64_t cutoff, bool* complete = nullptr);

// Time of the file's latest operation; -1 when the file has no row, 0 for a row without
// operations. Error: warning "Failed to get mtime from filter (<code>: <message>)", -1.
int64_t GetLastChangeTime(const VolumeFile& v);

// The fold of the file's operations at or before the cut-off, oldest first. Error: warning
// "Failed to get changed files (<code>: <message>)", the summary built so far, marked not
// complete.
ChangeRanges GetChangedRanges(const VolumeFile& v, int64_t cutoff);

// In one transaction, removes each file's operations at or before the cut-off, and the files
// row once it has none left; then empties the parser's file-id cache. Error: rollback, error
// "Failed to clear file changes (<code>: <message>)".
void ClearFileChangesUpTo(const VolumeFileArray& files, int64_t cutoff);
void ClearFileChangesByMap(const VolumeFileTimes& files);

// Removes files rows without operations and operations without a files row (no transaction).
// Error: error "Failed to clear state on synchronized files (<code>: <message>)".
void ClearSynchronizedChanges();

// Empties both tables and moves the generation on, in one transaction, then empties the file-id
// cache. Error: rollback, error "Failed to clear file changes database (<code>: <message>)",
// false.
bool ClearChangeDatabase();

// Compacts the file when deleted rows left enough free pages (CompactWhenWorthIt), then empties
// the file-id cache. Error: error "Failed to vacuum changes database (<code>: <message>)".
void VacuumChangeDatabase();

// The bytes the file's pages in use take (rows removed leave free pages that later rows fill
// first); -1 when it cannot be read. Error: warning "Failed to measure changes database
// (<code>: <message>)".
int64_t ChangeDatabaseUsedBytes();

// The change-database lock (recursive), for callers that must hold it across several calls.
std::recursive_mutex& ChangeDatabaseLock();

}  // namespace zarn
