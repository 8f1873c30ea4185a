/*
 * Reads and writes the file_states table, which maps a path to a state, over one lazily opened
 * connection to the state database. Every statement runs while holding the process-wide
 * FileStateLock. Every write runs in one transaction that is committed, or rolled back and logged
 * on any SQLite exception. Reads log failures and return a fallback of 0, FILE_STATE_UNKNOWN or
 * nullopt. Synchronize ties the table to the backup manifest and the current selection: it drops
 * rows no longer needed, marks new paths for a full send and marks deselected live files pending.
 */
#include "core/file_state_db.h"

#include <algorithm>
#include <string_view>
#include <utility>

#include "core/database_file.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/sql_database.h"
#include "core/state_database.h"

namespace zarn {
namespace {

constexpr char kUpsert[] = "INSERT OR REPLACE INTO file_states(state,filename) VALUES(?,?)";
constexpr char kDelete[] = "DELETE FROM file_states WHERE filename=?";

void LogFailure(const char* what, const wxSQLite3Exception& e) {
  LogError("%s (%d: %s)", what, e.GetErrorCode(), e.GetMessage().c_str());
}

// Swallows the rollback's own exception so the caller can still log the first failure.
void RollbackQuietly(SqlDatabase& db) {
  try {
    db.Rollback();
  } catch (const wxSQLite3Exception&) {
    // No transaction was open (the begin itself failed).
  }
}

// Runs fn(db) in one write transaction under the lock: commit, or roll back and log.
template <typename Fn>
bool WriteTransaction(SqlDatabase& db, const char* failure, Fn&& fn) {
  // The lock is taken before Begin, so transactions from threads that share this lock never
  // interleave.
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    db.Begin();
    fn(db);
    db.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    RollbackQuietly(db);
    LogFailure(failure, e);
    return false;
  }
}

// The paths in sorted order (see Synchronize for why rows go in that way).
std::vector<const std::string*> InPathOrder(const PathList& paths) {
  // Sorts pointers rather than copies, so no string is duplicated; the pointers stay valid only
  // while paths does.
  std::vector<const std::string*> sorted;
  sorted.reserve(paths.size());
  for (const std::string& path : paths) sorted.push_back(&path);
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string* a, const std::string* b) { return *a < *b; });
  return sorted;
}

}  // namespace

std::mutex& FileStateLock() {
  static std::mutex lock;
  return lock;
}

FileStateDb::FileStateDb() = default;

FileStateDb::~FileStateDb() {
  if (db_) db_->Close();  // never throws
}

// Opens at most once: the first success is kept in db_, and a failure leaves db_ empty so that a
// later call retries.
bool FileStateDb::Open() {
  if (db_) return true;
  auto db = std::make_unique<SqlDatabase>();
  try {
    OpenStateDatabaseConnection(*db);
  } catch (const wxSQLite3Exception& e) {
    db->Close();
    LogFailure("Failed to open file-state db", e);
    return false;
  }
  db_ = std::move(db);
  return true;
}

int FileStateDb::CountByState(int state) {
  if (!Open()) return 0;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    SqlStatement count = db_->Prepare("SELECT COUNT(*) FROM file_states WHERE state=?");
    count.Bind(1, state);
    SqlResultSet rows = count.Query();
    // Returns 0 both when no row has that state and when the query fails.
    return rows.Next() ? rows.GetInt(0) : 0;
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to retrieve file state", e);
    return 0;
  }
}

bool FileStateDb::Remove(const PathList& paths) {
  if (!Open()) return false;
  return WriteTransaction(*db_, "Failed to remove file state", [&](SqlDatabase& db) {
    SqlStatement remove = db.Prepare(kDelete);
    for (const std::string* path : InPathOrder(paths)) {
      remove.Reset();
      remove.Bind(1, *path);
      remove.Execute();
    }
  });
}

bool FileStateDb::SetState(const std::string& path, int state) {
  if (!Open()) return false;
  return WriteTransaction(*db_, "Failed to change file states", [&](SqlDatabase& db) {
    SqlStatement upsert = db.Prepare(kUpsert);
    upsert.Bind(1, state);
    upsert.Bind(2, path);
    upsert.Execute();
  });
}

bool FileStateDb::SetStates(const PathList& paths, int state) {
  if (!Open()) return false;
  return WriteTransaction(*db_, "Failed to change file states", [&](SqlDatabase& db) {
    SqlStatement upsert = db.Prepare(kUpsert);
    // The state is bound once, outside the loop; only the path is rebound for each row.
    upsert.Bind(1, state);
    for (const std::string* path : InPathOrder(paths)) {
      upsert.Bind(2, *path);
      upsert.Execute();
      upsert.Reset();
    }
  });
}

int FileStateDb::GetState(const std::string& path) {
  if (!Open()) return FILE_STATE_UNKNOWN;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    SqlStatement select = db_->Prepare("SELECT state FROM file_states WHERE filename=?");
    select.Bind(1, path);
    SqlResultSet rows = select.Query();
    return rows.Next() ? rows.GetInt(0, 0) : FILE_STATE_UNKNOWN;
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to retrieve file state", e);
    return FILE_STATE_UNKNOWN;
  }
}

std::optional<std::vector<uint8_t>> FileStateDb::GetStates(const PathRefs& paths) {
  std::vector<uint8_t> states;
  // An empty list gives an empty vector without opening the database; nullopt is kept for
  // failures.
  if (paths.empty()) return states;
  if (!Open()) return std::nullopt;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    // A deferred read transaction makes all the lookups share one view of the table.
    db_->Begin(BEGIN_DEFERRED);
    SqlStatement select = db_->Prepare("SELECT state FROM file_states WHERE filename=?");
    states.reserve(paths.size());
    for (const std::string_view path : paths) {
      select.BindNoCopy(1, path);
      SqlResultSet rows = select.Query();
      // A path with no row records FILE_STATE_UNKNOWN, and FileStateByte maps a stored value
      // outside 0..255 to FILE_STATE_UNKNOWN too. The result therefore holds one byte per input
      // path, in input order.
      states.push_back(FileStateByte(rows.Next() ? rows.GetInt(0, 0) : int{FILE_STATE_UNKNOWN}));
      select.Reset();
    }
    db_->Commit();
  } catch (const wxSQLite3Exception& e) {
    RollbackQuietly(*db_);
    LogFailure("Failed to retrieve file state", e);
    return std::nullopt;
  }
  return states;
}

bool FileStateDb::ResetFileStates() {
  if (!Open()) return false;
  // Sets every row back to FILE_STATE_FULL (0), so the next backup sends each listed path whole.
  return WriteTransaction(*db_, "Failed to reset file states",
                          [](SqlDatabase& db) { db.Execute("UPDATE file_states SET state=0"); });
}

void FileStateDb::Vacuum() {
  if (!Open()) return;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    CompactWhenWorthIt(*db_);
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to vacuum file states", e);
  }
}

std::optional<PathSet> FileStateDb::ListByState(int state) {
  if (!Open()) return std::nullopt;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    SqlStatement select = db_->Prepare("SELECT filename FROM file_states WHERE state=?");
    select.Bind(1, state);
    SqlResultSet rows = select.Query();
    PathSet paths;
    while (rows.Next()) paths.insert(rows.GetColumnText(0));
    return paths;
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to retrieve file state", e);
    return std::nullopt;
  }
}

namespace {

// Notes in the set the state of each of its paths that has a row; rows of other paths go to
// other(path, state).
template <typename Other>
void NoteStates(SqlDatabase& db, BackupSetPaths& set, Other other) {
  // States from an earlier read are forgotten first, so a path whose row is gone does not keep a
  // stale state.
  set.ForgetStates();
  SqlResultSet rows = db.Query("SELECT filename,state FROM file_states");
  while (rows.Next()) {
    const std::string_view path = rows.GetColumnView(0);
    const int state = rows.GetInt(1);
    // NoteState returns false for a path outside the set; only those rows reach other.
    if (!set.NoteState(path, state)) other(path, state);
  }
}

}  // namespace

bool FileStateDb::ReadStates(BackupSetPaths& set) {
  if (!Open()) return false;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    // Rows of unselected paths are ignored here.
    NoteStates(*db_, set, [](std::string_view, int) {});
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to retrieve file state", e);
    return false;
  }
}

bool FileStateDb::Synchronize(const Manifest& manifest, BackupSetPaths& selected) {
  if (!Open()) return false;
  auto live = [&](std::string_view path) { return manifest.HasFile(path, 0); };
  return WriteTransaction(*db_, "Failed to synchronize file states", [&](SqlDatabase& db) {
    PathList stale;
    NoteStates(db, selected, [&](std::string_view path, int) {
      // A row of an unselected path is deleted only when live() is false for it; rows of
      // unselected paths that are still live stay.
      if (!live(path)) stale.emplace_back(path);
    });
    SqlStatement remove = db.Prepare(kDelete);
    std::sort(stale.begin(), stale.end());
    for (const std::string& path : stale) {
      remove.Bind(1, path);
      remove.Execute();
    }
    // Rows go in in path order: the b-tree pages of the table's indexes are then touched once
    // each instead of at random, which keeps a large first run from spilling the page cache.
    std::vector<std::string_view> new_paths;
    for (const BackupSetPaths::Entry& entry : selected) {
      // Selected paths for which live() is false and whose noted state is not FILE_STATE_FULL get
      // a FULL row; those already FULL need no write.
      if (entry.value.state != FILE_STATE_FULL && !live(entry.path)) {
        new_paths.push_back(entry.path);
      }
    }
    std::vector<std::string_view> pending_paths;
    manifest.ForEachFile([&](const ManifestFile& file) {
      // Files whose newest manifest version is live but that left the selection become
      // FILE_STATE_PENDING, so the next backup sends their deletion.
      if (file.GetNewest().IsLive() && !selected.Contains(file.GetPath())) {
        pending_paths.push_back(file.GetPath());
      }
    });
    SqlStatement upsert = db.Prepare(kUpsert);
    // Both lists hold views into selected and the manifest, which outlive the statements of this
    // transaction.
    for (auto [paths, state] : {std::pair{&new_paths, FILE_STATE_FULL},
                                std::pair{&pending_paths, FILE_STATE_PENDING}}) {
      // Each list is sorted so its rows go in in path order, and each binds its state once.
      std::sort(paths->begin(), paths->end());
      upsert.Bind(1, static_cast<int>(state));
      for (std::string_view path : *paths) {
        upsert.BindNoCopy(2, path);
        upsert.Execute();
      }
    }
  });
}

}  // namespace zarn
