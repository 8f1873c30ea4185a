#include "core/file_state_db.h"

#include <algorithm>
#include <string_view>
#include <utility>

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
  if (paths.empty()) return states;
  if (!Open()) return std::nullopt;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    db_->Begin(BEGIN_DEFERRED);
    SqlStatement select = db_->Prepare("SELECT state FROM file_states WHERE filename=?");
    states.reserve(paths.size());
    for (const std::string_view path : paths) {
      select.BindNoCopy(1, path);
      SqlResultSet rows = select.Query();
      const int state = rows.Next() ? rows.GetInt(0, 0) : int{FILE_STATE_UNKNOWN};
      // As GetState reads it; a value no byte holds is no state of ours either.
      states.push_back(state >= 0 && state <= 0xFF ? static_cast<uint8_t>(state)
                                                   : uint8_t{FILE_STATE_UNKNOWN});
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
  return WriteTransaction(*db_, "Failed to reset file states",
                          [](SqlDatabase& db) { db.Execute("UPDATE file_states SET state=0"); });
}

void FileStateDb::Vacuum() {
  if (!Open()) return;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    db_->Execute("VACUUM");
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to vacuum file states", e);
  }
}

std::optional<PathSet> FileStateDb::ListByState(int state) {
  return ReadPathsInState<PathSet>(
      state, [](PathSet& paths, const SqlResultSet& rows) { paths.insert(rows.GetColumnText(0)); });
}

std::optional<StatePaths> FileStateDb::LookUpByState(int state) {
  return ReadPathsInState<StatePaths>(
      state, [](StatePaths& paths, const SqlResultSet& rows) { paths[rows.GetColumnView(0)]; });
}

template <typename Paths, typename Add>
std::optional<Paths> FileStateDb::ReadPathsInState(int state, Add add) {
  if (!Open()) return std::nullopt;
  std::lock_guard<std::mutex> lock(FileStateLock());
  try {
    SqlStatement select = db_->Prepare("SELECT filename FROM file_states WHERE state=?");
    select.Bind(1, state);
    SqlResultSet rows = select.Query();
    Paths paths;
    while (rows.Next()) add(paths, rows);
    return paths;
  } catch (const wxSQLite3Exception& e) {
    LogFailure("Failed to retrieve file state", e);
    return std::nullopt;
  }
}

bool FileStateDb::Synchronize(const Manifest& manifest, const PathSet& selected) {
  if (!Open()) return false;
  auto live = [&](std::string_view path) { return manifest.HasFile(path, 0); };
  return WriteTransaction(*db_, "Failed to synchronize file states", [&](SqlDatabase& db) {
    PathList stale;
    PathSet full;  // rows already in FILE_STATE_FULL
    {
      SqlResultSet rows = db.Query("SELECT filename,state FROM file_states");
      while (rows.Next()) {
        std::string path = rows.GetColumnText(0);
        if (!selected.contains(path) && !live(path)) {
          stale.push_back(std::move(path));
        } else if (rows.GetInt(1) == FILE_STATE_FULL) {
          full.insert(std::move(path));
        }
      }
    }
    SqlStatement remove = db.Prepare(kDelete);
    std::sort(stale.begin(), stale.end());
    for (const std::string& path : stale) {
      remove.Bind(1, path);
      remove.Execute();
    }
    // Rows go in in path order: the b-tree pages of the table's indexes are then touched once
    // each instead of at random, which keeps a large first run from spilling the page cache.
    std::vector<std::string_view> new_paths;
    for (const std::string& path : selected) {
      if (!live(path) && !full.contains(path)) new_paths.push_back(path);
    }
    std::vector<std::string_view> pending_paths;
    std::string key;  // reused: no allocation per manifest path
    manifest.ForEachFile([&](const ManifestFile& file) {
      if (!file.GetNewest().IsLive()) return;
      key.assign(file.GetPath());
      if (!selected.contains(key)) pending_paths.push_back(file.GetPath());
    });
    SqlStatement upsert = db.Prepare(kUpsert);
    for (auto [paths, state] : {std::pair{&new_paths, FILE_STATE_FULL},
                                std::pair{&pending_paths, FILE_STATE_PENDING}}) {
      std::sort(paths->begin(), paths->end());
      upsert.Bind(1, static_cast<int>(state));
      for (std::string_view path : *paths) {
        key.assign(path);
        upsert.Bind(2, key);
        upsert.Execute();
      }
    }
  });
}

}  // namespace zarn
