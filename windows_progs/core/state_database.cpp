#include "core/state_database.h"

#include <optional>

#include "core/database_file.h"
#include "core/date_time.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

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
    "  ,requester_uid INTEGER\n"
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

// The schema groups on a caller's connection, so that a check and its repair can share one
// transaction.
void CreateHistoryTablesOn(SqlDatabase& db) {
  DropIgnoringFailure(db, "DROP TABLE history");
  db.Execute(kCreateHistory);
  DropIgnoringFailure(db, "DROP TABLE history_details");
  db.Execute(kCreateHistoryDetails);
  DropIgnoringFailure(db, "DROP TABLE history_files");
  db.Execute(kCreateHistoryFiles);
  db.Execute("CREATE INDEX history_files_idx ON history_files(filename)");
}

void CreateHistoryIndexesOn(SqlDatabase& db) {
  db.Execute("CREATE INDEX history_details_file_idx ON history_details(file_id)");
  db.Execute("CREATE INDEX history_details_backup_idx ON history_details(backup_id)");
}

void CreateRestoreTablesOn(SqlDatabase& db) {
  DropIgnoringFailure(db, "DROP TABLE restores");
  db.Execute(kCreateRestores);
  DropIgnoringFailure(db, "DROP TABLE restore_files");
  db.Execute(kCreateRestoreFiles);
}

void CreateStateDatabaseOn(SqlDatabase& db) {
  DropIgnoringFailure(db, "DROP TABLE manifest");
  db.Execute(kCreateManifest);
  DropIgnoringFailure(db, "DROP TABLE file_states");
  db.Execute(kCreateFileStates);
  db.Execute("CREATE INDEX file_states_idx ON file_states(filename)");
  CreateHistoryTablesOn(db);
  CreateHistoryIndexesOn(db);
  CreateRestoreTablesOn(db);
}

// How a check ended: the file can be used, its schema is incomplete or damaged, another
// connection holds it, or it is no SQLite database at all.
enum class CheckOutcome { kUsable, kDamaged, kBusy, kNotADatabase };

struct CheckResult {
  CheckOutcome outcome;
  int code = 0;         // of the failure that ended the check, if one did
  std::string message;
};

CheckResult FailureOf(const wxSQLite3Exception& e) {
  CheckOutcome outcome = CheckOutcome::kDamaged;
  if (IsSqlBusyCode(e.GetErrorCode()))
    outcome = CheckOutcome::kBusy;
  else if (IsSqlDamagedCode(e.GetErrorCode()))
    outcome = CheckOutcome::kNotADatabase;
  return {outcome, e.GetErrorCode(), e.GetMessage()};
}

// The checks in their order, each with the repair that mends its object in place (none: the
// whole file must be rebuilt).
enum class Repair { kNone, kHistoryGroup, kHistoryIndexes, kRestoreGroup };
struct SchemaCheck {
  bool index;
  const char* name;
  Repair repair;
};
constexpr SchemaCheck kChecks[] = {
    {false, "manifest", Repair::kNone},
    {false, "history", Repair::kNone},
    {false, "history_details", Repair::kNone},
    {false, "file_states", Repair::kNone},
    {false, "history_files", Repair::kHistoryGroup},
    {true, "history_details_file_idx", Repair::kHistoryIndexes},
    {false, "restores", Repair::kRestoreGroup},
    {false, "restore_files", Repair::kNone},
};

// The first check that fails, or null when every object is there. Throws.
const SchemaCheck* FirstMissing(SqlDatabase& db) {
  for (const SchemaCheck& check : kChecks)
    if (!(check.index ? db.IndexExists(check.name) : db.TableExists(check.name))) return &check;
  return nullptr;
}

// Files made before restores recorded who asked lack the column; it is added in place, keeping
// every row (such old rows have no requester and are never carried out). Throws.
bool RestoresHaveRequester(SqlDatabase& db) {
  SqlResultSet columns = db.Query("PRAGMA table_info(restores)");
  while (columns.Next())
    if (columns.GetText(1) == "requester_uid") return true;
  return false;
}

// Checks, and repairs in place what may be repaired, on db; logs nothing (the callers decide
// what a failure is worth).
CheckResult CheckAndRepairOn(SqlDatabase& db) {
  try {
    const SchemaCheck* missing = FirstMissing(db);
    if (!missing) {
      if (!RestoresHaveRequester(db))
        db.Execute("ALTER TABLE restores ADD COLUMN requester_uid INTEGER");
      return {CheckOutcome::kUsable};
    }
    switch (missing->repair) {
      case Repair::kNone:
        return {CheckOutcome::kDamaged};
      case Repair::kHistoryGroup:
        CreateHistoryTablesOn(db);
        [[fallthrough]];
      case Repair::kHistoryIndexes:
        CreateHistoryIndexesOn(db);
        [[fallthrough]];
      case Repair::kRestoreGroup:
        CreateRestoreTablesOn(db);
        return {CheckOutcome::kUsable};
    }
    return {CheckOutcome::kDamaged};
  } catch (const wxSQLite3Exception& e) {
    return FailureOf(e);
  }
}

// A look without the write lock, so that a complete file (the usual case) is never written
// nor blocked by a writer; kUsable only when every checked object is there.
CheckResult LookAtStateDatabase() {
  try {
    SqlDatabase db;
    OpenStateDatabaseConnection(db);
    return {FirstMissing(db) || !RestoresHaveRequester(db) ? CheckOutcome::kDamaged
                                                           : CheckOutcome::kUsable};
  } catch (const wxSQLite3Exception& e) {
    return FailureOf(e);
  }
}

// Opens db and takes the write lock, under which the schema is checked again and mended: two
// processes (or threads) that start on a new or damaged file at the same moment would
// otherwise drop and create the same tables through their separate connections and fail on
// each other's work. The first to hold the lock mends; the others find the file complete.
// nullopt when the lock was taken; else the failure.
std::optional<CheckResult> LockStateDatabase(SqlDatabase& db) {
  try {
    OpenStateDatabaseConnection(db);
    db.Begin(BEGIN_IMMEDIATE);
    return std::nullopt;
  } catch (const wxSQLite3Exception& e) {
    return FailureOf(e);
  }
}

void LogCheckFailure(const CheckResult& result) {
  if (!result.message.empty())
    LogError("Invalid state database: %d, %s", result.code, result.message.c_str());
}

bool CommitOrLog(SqlDatabase& db, const char* failure_line) {
  try {
    db.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogCheckFailure(FailureOf(e));
    if (failure_line) LogError("%s", failure_line);
    return false;
  }
}

}  // namespace

std::string StateDatabasePath() { return SqlFilePath(GetDataFilePath(0)); }

void OpenStateDatabaseConnection(SqlDatabase& db) { OpenSharedDatabase(db, GetDataFilePath(0)); }

void CreateHistoryTables() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  CreateHistoryTablesOn(db);
}

void CreateHistoryIndexes() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  CreateHistoryIndexesOn(db);
}

void CreateRestoreTables() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  CreateRestoreTablesOn(db);
}

void CreateStateDatabase() {
  SqlDatabase db;
  OpenStateDatabaseConnection(db);
  CreateStateDatabaseOn(db);
}

bool ValidateStateDatabase() {
  CheckResult look = LookAtStateDatabase();
  if (look.outcome == CheckOutcome::kUsable) return true;
  if (!look.message.empty()) {  // the file could not be read at all
    LogCheckFailure(look);
    return false;
  }
  SqlDatabase db;
  if (std::optional<CheckResult> failed = LockStateDatabase(db)) {
    LogCheckFailure(*failed);
    return false;
  }
  CheckResult result = CheckAndRepairOn(db);
  LogCheckFailure(result);
  // A failed repair is rolled back with the connection.
  return result.outcome == CheckOutcome::kUsable && CommitOrLog(db, nullptr);
}

bool OpenStateDatabase() {
  // A file that never held anything is made here on a new installation: nothing is lost.
  const bool fresh = DatabaseFileIsNew(GetDataFilePath(0));
  CheckResult look = LookAtStateDatabase();
  bool announce_rebuild = true;
  switch (look.outcome) {
    case CheckOutcome::kUsable:
      return true;
    case CheckOutcome::kBusy:
      // Another process holds the file: its rows are fine, only unreachable for now.
      LogCheckFailure(look);
      return false;
    case CheckOutcome::kNotADatabase:
      // Dropping tables cannot mend such a file; keep it for inspection and start afresh.
      if (!MoveDatabaseAside(GetDataFilePath(0), "State database", look.message)) return false;
      announce_rebuild = false;  // the move's line says it
      break;
    case CheckOutcome::kDamaged:
      break;
  }
  SqlDatabase db;
  if (std::optional<CheckResult> failed = LockStateDatabase(db)) {
    LogCheckFailure(*failed);
    if (failed->outcome != CheckOutcome::kBusy) LogError("Failed to clear state database");
    return false;
  }
  // Another process may have mended the file while this one waited for the lock.
  CheckResult result = CheckAndRepairOn(db);
  if (result.outcome == CheckOutcome::kUsable)
    return CommitOrLog(db, "Failed to clear state database");
  LogCheckFailure(result);
  if (result.outcome == CheckOutcome::kBusy) return false;
  if (announce_rebuild) LogRecord(fresh ? LOG_MESSAGE : LOG_ERROR, "Invalid state database, clearing");
  try {
    CreateStateDatabaseOn(db);
  } catch (const wxSQLite3Exception&) {
    LogError("Failed to clear state database");
    return false;
  }
  result = CheckAndRepairOn(db);
  if (result.outcome != CheckOutcome::kUsable) {
    LogCheckFailure(result);
    LogError("Failed to clear state database");
    return false;
  }
  return CommitOrLog(db, "Failed to clear state database");
}

}  // namespace zarn
