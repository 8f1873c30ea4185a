#include "core/state_database.h"


#include <filesystem>
#include <optional>

#include "core/database_file.h"
#include "core/date_time.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

constexpr int kSqliteNotADatabase = 26;  // SQLite's SQLITE_NOTADB, outside the named codes

constexpr char kCreateHistory[] =
    "CREATE TABLE history(\n"
    "  backup_id INTEGER PRIMARY KEY,\n"
    "  start_date INTEGER NOT NULL,\n"
    "  end_date INTEGER NOT NULL,\n"
    "  result INTEGER NOT NULL,\n"
    "  files INTEGER NOT NULL,\n"
    "  size INTEGER NOT NULL\n"
    ")";
constexpr char kCreateHistoryDetails[] =
    "CREATE TABLE history_details(\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  backup_id INTEGER NOT NULL,\n"
    "  file_id INTEGER NOT NULL,\n"
    "  flags INTEGER NOT NULL,\n"
    "  patch_size INTEGER NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  prepare_time INTEGER NOT NULL,\n"
    "  send_time INTEGER NOT NULL,\n"
    "  mtime INTEGER NOT NULL\n"
    ")";
constexpr char kCreateHistoryFiles[] =
    "CREATE TABLE history_files(\n"
    "  file_id INTEGER PRIMARY KEY,\n"
    "  filename TEXT NOT NULL UNIQUE\n"
    ")";
constexpr char kCreateRestores[] =
    "CREATE TABLE restores(\n"
    "  restore_id INTEGER PRIMARY KEY,\n"
    "  request_time INTEGER NOT NULL,\n"
    "  start_time INTEGER,\n"
    "  end_time INTEGER,\n"
    "  result INTEGER DEFAULT -1\n"
    "  ,machine_id TEXT NOT NULL\n"
    "  ,machine_alias TEXT NOT NULL\n"
    "  ,encryption_key TEXT NOT NULL\n"
    ")";
constexpr char kCreateRestoreFiles[] =
    "CREATE TABLE restore_files(\n"
    "  restore_id INTEGER NOT NULL,\n"
    "  restore_time INTEGER,\n"
    "  manifest_path TEXT NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  timestamp INTEGER NOT NULL,\n"
    "  ctime INTEGER NOT NULL,\n"
    "  attributes INTEGER NOT NULL,\n"
    "  target_path TEXT NOT NULL,\n"
    "  overwrite INTEGER NOT NULL DEFAULT 0\n"
    ")";
constexpr char kCreateManifest[] =
    "CREATE TABLE manifest(\n"
    "  contents BLOB\n"
    ")";
constexpr char kCreateFileStates[] =
    "CREATE TABLE file_states(\n"
    "  state INTEGER NOT NULL,\n"
    "  filename TEXT NOT NULL UNIQUE\n"
    ")";

void DropIgnoringFailure(SqlDatabase& db, const char* sql) {
  try {
    db.Execute(sql);
  } catch (const wxSQLite3Exception&) {
    // The table may not exist.
  }
}

// How the check ended: the file can be used, its schema is incomplete or damaged, another
// connection holds it, or it is no SQLite database at all.
enum class CheckOutcome { kUsable, kDamaged, kBusy, kNotADatabase };

struct CheckResult {
  CheckOutcome outcome;
  int code = 0;         // of the failure that ended the check, if one did
  std::string message;
};

// Checks and repairs; logs nothing (the callers decide what the failure is worth).
CheckResult CheckStateDatabase() {
  try {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    if (!db.TableExists("manifest") || !db.TableExists("history") ||
        !db.TableExists("history_details") || !db.TableExists("file_states"))
      return {CheckOutcome::kDamaged};
    if (!db.TableExists("history_files")) {
      CreateHistoryTables();
      CreateHistoryIndexes();
      CreateRestoreTables();
      return {CheckOutcome::kUsable};
    }
    if (!db.IndexExists("history_details_file_idx")) {
      CreateHistoryIndexes();
      CreateRestoreTables();
      return {CheckOutcome::kUsable};
    }
    if (!db.TableExists("restores")) {
      CreateRestoreTables();
      return {CheckOutcome::kUsable};
    }
    if (!db.TableExists("restore_files")) return {CheckOutcome::kDamaged};
    return {CheckOutcome::kUsable};
  } catch (const wxSQLite3Exception& e) {
    CheckOutcome outcome = CheckOutcome::kDamaged;
    if (IsSqlBusyCode(e.GetErrorCode()))
      outcome = CheckOutcome::kBusy;
    else if (e.GetErrorCode() == kSqliteNotADatabase || e.GetErrorCode() == DB_CORRUPT)
      outcome = CheckOutcome::kNotADatabase;
    return {outcome, e.GetErrorCode(), e.GetMessage()};
  }
}

void LogCheckFailure(const CheckResult& result) {
  if (!result.message.empty())
    LogError("Invalid state database: %d, %s", result.code, result.message.c_str());
}


}  // namespace

std::string StateDatabasePath() {
  std::optional<std::string> posix = platform::ToPosixPath(GetDataFilePath(0));
  return posix.value_or(std::string());
}

void OpenStateDatabaseConnection(SqlDatabase& db) { OpenSharedDatabase(db, StateDatabasePath()); }

void CreateHistoryTables() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  DropIgnoringFailure(db, "DROP TABLE history");
  db.Execute(kCreateHistory);
  DropIgnoringFailure(db, "DROP TABLE history_details");
  db.Execute(kCreateHistoryDetails);
  DropIgnoringFailure(db, "DROP TABLE history_files");
  db.Execute(kCreateHistoryFiles);
  db.Execute("CREATE INDEX history_files_idx ON history_files(filename)");
}

void CreateHistoryIndexes() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  db.Execute("CREATE INDEX history_details_file_idx ON history_details(file_id)");
  db.Execute("CREATE INDEX history_details_backup_idx ON history_details(backup_id)");
}

void CreateRestoreTables() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  DropIgnoringFailure(db, "DROP TABLE restores");
  db.Execute(kCreateRestores);
  DropIgnoringFailure(db, "DROP TABLE restore_files");
  db.Execute(kCreateRestoreFiles);
}

void CreateStateDatabase() {
  {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    DropIgnoringFailure(db, "DROP TABLE manifest");
    db.Execute(kCreateManifest);
    DropIgnoringFailure(db, "DROP TABLE file_states");
    db.Execute(kCreateFileStates);
    db.Execute("CREATE INDEX file_states_idx ON file_states(filename)");
  }
  CreateHistoryTables();
  CreateHistoryIndexes();
  CreateRestoreTables();
}

bool ValidateStateDatabase() {
  CheckResult result = CheckStateDatabase();
  LogCheckFailure(result);
  return result.outcome == CheckOutcome::kUsable;
}

bool OpenStateDatabase() {
  CheckResult result = CheckStateDatabase();
  switch (result.outcome) {
    case CheckOutcome::kUsable:
      return true;
    case CheckOutcome::kBusy:
      // Another process holds the file: its rows are fine, only unreachable for now.
      LogCheckFailure(result);
      return false;
    case CheckOutcome::kNotADatabase:
      // Dropping tables cannot mend such a file; keep it for inspection and start afresh.
      if (!MoveDatabaseAside(StateDatabasePath(), "State database", result.message)) return false;
      break;
    case CheckOutcome::kDamaged:
      LogCheckFailure(result);
      LogError("Invalid state database, clearing");
      break;
  }
  try {
    CreateStateDatabase();
  } catch (const wxSQLite3Exception&) {
    LogError("Failed to clear state database");
    return false;
  }
  if (!ValidateStateDatabase()) {
    LogError("Failed to clear state database");
    return false;
  }
  return true;
}

}  // namespace zarn
