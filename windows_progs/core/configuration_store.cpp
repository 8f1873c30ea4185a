#include "core/configuration_store.h"

#include "core/database_file.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/rule.h"
#include "core/shell_folders.h"
#include "platform/file_system.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr char kCreateSets[] =
    "CREATE TABLE sets (id INTEGER PRIMARY KEY,\n"
    "name VARCHAR(256) NOT NULL,\n"
    "user INTEGER DEFAULT 0,\n"
    "selected INTEGER DEFAULT 0)";
constexpr char kCreateFsItems[] =
    "CREATE TABLE fsitems (id INTEGER PRIMARY KEY,\n"
    "set_id INTEGER NOT NULL,\n"
    "include INTEGER NOT NULL,\n"
    "folder TEXT NOT NULL)";
constexpr char kCreateRules[] =
    "CREATE TABLE rules (id INTEGER PRIMARY KEY,\n"
    "set_id INTEGER NOT NULL,\n"
    "include INTEGER NOT NULL,\n"
    "type INTEGER NOT NULL,\n"
    "operator INTEGER DEFAULT 0,\n"
    "extensions TEXT DEFAULT '',\n"
    "size INTEGER DEFAULT 0,\n"
    "start_date INTEGER DEFAULT 0,\n"
    "end_date INTEGER DEFAULT 0,\n"
    "and_op_group INTEGER NOT NULL DEFAULT 0)";
constexpr char kCreateExclusions[] = "CREATE TABLE exclusions (file TEXT NOT NULL)";
constexpr char kCreateFilesystem[] =
    "CREATE TABLE filesystem (state INTEGER NOT NULL,\n"
    "folder TEXT NOT NULL)";
constexpr char kRulesSql[] = "SELECT sql FROM sqlite_master WHERE type='table' AND name='rules'";

void DropIgnoringFailure(SqlDatabase& db, const char* sql) {
  try {
    db.Execute(sql);
  } catch (const wxSQLite3Exception&) {
  }
}

bool HasAllTables(SqlDatabase& db) {
  for (const char* table : {"sets", "fsitems", "rules", "exclusions", "filesystem"}) {
    if (!db.TableExists(table)) return false;
  }
  return true;
}

// The first thing quick_check finds wrong in the file; empty when it is whole. Damage inside a
// file that still opens (a garbled page) shows here even where no set is read from it. Throws
// as a query.
std::string IntegrityProblem(SqlDatabase& db) {
  SqlResultSet rows = db.Query("PRAGMA quick_check(1)");
  if (!rows.Next()) return "no answer to the integrity check";
  std::string first = rows.GetText(0);
  if (first == "ok") return std::string();
  for (char& c : first) {
    if (c == '\n') c = ' ';  // one log line
  }
  return first;
}

bool RulesHaveGroups(SqlDatabase& db) {
  SqlResultSet rows = db.Query(kRulesSql);
  return rows.Next() && rows.GetText(0).find("and_op_group") != std::string::npos;
}

void RollbackQuietly(SqlDatabase& db) {
  try {
    db.Rollback();
  } catch (const wxSQLite3Exception&) {
  }
}

std::string StorePath() { return GetConfigFilePath(0); }
std::string CopyPath() { return GetConfigFilePath(0) + ConfigurationStore::kLastGoodCopySuffix; }

// Refreshes the last good copy from db, which has just been read whole, unless the copy is
// already newer than the file (files change in whole seconds: a save in the copy's own second
// copies again). Only a copy that is a database file of the group counts: anything else a
// member put under its name (a link is newer than the file too) is replaced.
void KeepLastGoodCopy(SqlDatabase& db) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo file;
  platform::FileInfo copy;
  if (fs.Stat(StorePath(), false, &file) != 0) return;
  if (fs.Stat(CopyPath(), false, &copy) == 0 && IsSharedDatabaseFile(CopyPath()) &&
      copy.size > 0 && file.modification_time < copy.modification_time) {
    return;
  }
  CopyDatabase(db, CopyPath(), "the configuration's last good copy");
}

// Puts the last good copy in place of a damaged file (kept aside); false when there is no
// usable copy.
bool RestoreLastGoodCopy(const char* damage) {
  if (!IsSharedDatabaseFile(CopyPath())) return false;
  try {
    SqlDatabase copy;
    OpenSharedDatabase(copy, CopyPath());
    if (!HasAllTables(copy)) return false;
    if (std::string problem = IntegrityProblem(copy); !problem.empty()) {
      LogError("Configuration's last good copy is unusable: %s", problem.c_str());
      return false;
    }
    if (!DatabaseFileIsNew(StorePath()) && !MoveDatabaseAside(StorePath(), "Configuration", damage))
      return false;
    if (!CopyDatabase(copy, StorePath(), "the configuration's last good copy")) return false;
  } catch (const wxSQLite3Exception& e) {
    LogError("Configuration's last good copy is unusable: %s", e.GetMessage().c_str());
    return false;
  }
  LogWarning("Restored the configuration from its last good copy %s", CopyPath().c_str());
  return true;
}

}  // namespace

std::string ConfigurationStore::FilePath() { return SqlFilePath(StorePath()); }

std::string ConfigurationStore::LastGoodCopyFilePath() { return SqlFilePath(CopyPath()); }

ConfigurationStore::ConfigurationStore() {
  LoadOutcome first = LoadFile();
  if (first == LoadOutcome::kLoaded) return;
  LogError("Failed to open ConfigurationStore");
  if (first == LoadOutcome::kBusy) {
    // Another process holds the file: its contents are fine, only out of reach for now.
    list_ = std::make_unique<BackupSetList>();
    tree_ = std::make_unique<FolderTree>();
    return;
  }
  if (first == LoadOutcome::kNotADatabase || first == LoadOutcome::kMissingTables ||
      first == LoadOutcome::kDamaged) {
    // The user's sets are not to be lost with the file: the last good copy takes its place.
    const char* damage = first == LoadOutcome::kNotADatabase ? "unreadable"
                         : first == LoadOutcome::kDamaged    ? "damaged"
                                                              : "missing tables";
    if (RestoreLastGoodCopy(damage) && LoadFile() == LoadOutcome::kLoaded) return;
  }
  if (first == LoadOutcome::kDamaged) {
    // Without a copy, what could be read stays for the user to see and save again; Load keeps
    // refusing the file, so no backup runs on a selection read in part.
    return;
  }
  if (first == LoadOutcome::kNotADatabase && !DatabaseFileIsNew(StorePath()))
    MoveDatabaseAside(StorePath(), "Configuration", "unreadable");
  CreateSchema(true);
  if (LoadFile() != LoadOutcome::kLoaded) {
    LogError("Failed to open ConfigurationStore again");
    list_ = std::make_unique<BackupSetList>();
    tree_ = std::make_unique<FolderTree>();
  }
}

ConfigurationStore::~ConfigurationStore() {
  try {
    list_.reset();
    tree_.reset();
  } catch (...) {
    LogError("Unhandled exception cleaning up configuration store.");
  }
}

void ConfigurationStore::CreateSchema(bool keep_complete) {
  SqlDatabase db;
  OpenSharedDatabase(db, StorePath());
  db.Begin();
  try {
    if (keep_complete && HasAllTables(db)) {
      db.Commit();
      return;
    }
    DropIgnoringFailure(db, "DROP TABLE sets");
    db.Execute(kCreateSets);
    DropIgnoringFailure(db, "DROP TABLE fsitems");
    db.Execute(kCreateFsItems);
    db.Execute("CREATE INDEX fsitems_set_idx ON fsitems(set_id)");
    DropIgnoringFailure(db, "DROP TABLE rules");
    db.Execute(kCreateRules);
    db.Execute("CREATE INDEX rules_set_idx ON rules(set_id)");
    DropIgnoringFailure(db, "DROP TABLE exclusions");
    db.Execute(kCreateExclusions);
    DropIgnoringFailure(db, "DROP TABLE filesystem");
    db.Execute(kCreateFilesystem);
    db.Commit();
  } catch (const wxSQLite3Exception&) {
    RollbackQuietly(db);
    throw;
  }
}

bool ConfigurationStore::Validate(SqlDatabase& db, int* error_code) {
  if (error_code) *error_code = 0;
  bool in_transaction = false;
  try {
    if (!HasAllTables(db)) return false;
    if (!RulesHaveGroups(db)) {
      // Another process may be upgrading the same file: look again once the lock is ours.
      db.Begin();
      in_transaction = true;
      if (!RulesHaveGroups(db))
        db.Execute("ALTER TABLE rules ADD COLUMN and_op_group INTEGER NOT NULL DEFAULT 0");
      db.Commit();
    }
    return true;
  } catch (const wxSQLite3Exception& e) {
    if (in_transaction) RollbackQuietly(db);
    if (error_code) *error_code = e.GetErrorCode();
    LogError("Invalid config database: %s", e.GetMessage().c_str());
    return false;
  }
}

bool ConfigurationStore::Load() { return LoadFile() == LoadOutcome::kLoaded; }

ConfigurationStore::LoadOutcome ConfigurationStore::LoadFile() {
  auto failed = [](int code) {
    if (IsSqlBusyCode(code)) return LoadOutcome::kBusy;
    if (IsSqlDamagedCode(code)) return LoadOutcome::kNotADatabase;
    return LoadOutcome::kFailed;
  };
  SqlDatabase db;
  try {
    OpenSharedDatabase(db, StorePath());
  } catch (const wxSQLite3Exception& e) {
    LogError("Invalid config database: %s", e.GetMessage().c_str());
    return failed(e.GetErrorCode());
  }
  int code = 0;
  if (!Validate(db, &code)) {
    db.Close();
    if (IsSqlBusyCode(code)) return LoadOutcome::kBusy;
    LogError("Missing tables in configuration");
    return code == 0 ? LoadOutcome::kMissingTables : failed(code);
  }
  // A file that fails the check, or any part of it that cannot be read, is damaged: read in part
  // it would look like a smaller selection, whose missing files a backup would delete.
  bool damaged = false;
  bool busy = false;
  auto part_failed = [&](const wxSQLite3Exception& e) {
    if (IsSqlBusyCode(e.GetErrorCode()))
      busy = true;
    else
      damaged = true;
  };
  try {
    if (std::string problem = IntegrityProblem(db); !problem.empty()) {
      LogError("Invalid config database: %s", problem.c_str());
      damaged = true;
    }
  } catch (const wxSQLite3Exception& e) {
    if (IsSqlBusyCode(e.GetErrorCode())) {
      db.Close();
      return LoadOutcome::kBusy;
    }
    LogError("Invalid config database: %s", e.GetMessage().c_str());
    damaged = true;
  }

  struct SetRow {
    int64_t id;
    std::string name;
    bool user;
    bool selected;
  };
  std::vector<SetRow> rows;
  try {
    SqlResultSet sets = db.Query("SELECT id,name,user,selected FROM sets ORDER BY id");
    while (sets.Next())
      rows.push_back({sets.GetInt64(0), sets.GetText(1), sets.GetInt(2) != 0, sets.GetInt(3) != 0});
  } catch (const wxSQLite3Exception& e) {
    db.Close();
    LogError("Failed to locate backup sets");
    return failed(e.GetErrorCode());
  }

  auto list = std::make_unique<BackupSetList>();
  for (const SetRow& row : rows) {
    std::vector<Rule> rules;
    try {
      SqlStatement query = db.Prepare(
          "SELECT include,type,operator,extensions,size,start_date,end_date,and_op_group "
          "FROM rules WHERE set_id=? ORDER BY id");
      query.Bind(1, row.id);
      SqlResultSet r = query.Query();
      while (r.Next()) {
        StoredRule stored;
        stored.include = r.GetInt64(0);
        stored.type = r.GetInt64(1);
        stored.op = r.GetInt64(2);
        stored.extensions = r.GetText(3);
        stored.size = r.GetInt64(4);
        if (!r.IsNull(5)) stored.start_date = r.GetText(5);
        if (!r.IsNull(6)) stored.end_date = r.GetText(6);
        stored.and_group = r.GetInt64(7);
        if (std::optional<Rule> rule = RuleFromStored(stored)) rules.push_back(std::move(*rule));
      }
    } catch (const wxSQLite3Exception& e) {
      LogError("Failed to load rules for set \"%s\"", row.name.c_str());
      part_failed(e);
    }
    PathStateList items;
    try {
      SqlStatement query =
          db.Prepare("SELECT include,folder FROM fsitems WHERE set_id=? ORDER BY id");
      query.Bind(1, row.id);
      SqlResultSet r = query.Query();
      while (r.Next()) {
        items.emplace_back(platform::CurrentWindowsForm(ResolveShellFolderName(r.GetText(1))),
                           r.GetInt(0) != 0 ? FOLDER_INCLUDED : FOLDER_EXCLUDED);
      }
    } catch (const wxSQLite3Exception& e) {
      LogError("Failed to load folders for set \"%s\"", row.name.c_str());
      part_failed(e);
    }
    list->sets.emplace_back(row.name, std::move(rules), FolderTree::FromList(items, false),
                            row.selected, row.user);
  }

  try {
    SqlResultSet r = db.Query("SELECT file FROM exclusions");
    while (r.Next()) list->exclusions.insert(platform::CurrentWindowsForm(r.GetText(0)));
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to find set exclusions");
    part_failed(e);
  }
  list_ = std::move(list);

  tree_ = std::make_unique<FolderTree>();
  try {
    SqlResultSet r = db.Query("SELECT state,folder FROM filesystem");
    while (r.Next()) {
      tree_->SetStoredState(platform::CurrentWindowsForm(r.GetText(1)),
                            static_cast<FolderState>(r.GetInt(0)));
    }
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to load filesystem settings");
    part_failed(e);
  }
  if (busy) {
    // Only held by another process: nothing to repair, only nothing to go by for now.
    db.Close();
    return LoadOutcome::kBusy;
  }
  // Only a whole file becomes the copy.
  if (!damaged) KeepLastGoodCopy(db);
  db.Close();
  return damaged ? LoadOutcome::kDamaged : LoadOutcome::kLoaded;
}

FolderStateStore::FolderStateStore() {
  try {
    OpenSharedDatabase(db_, StorePath());
    select_ = db_.Prepare("SELECT state FROM filesystem WHERE folder=?");
    insert_ = db_.Prepare("INSERT OR REPLACE INTO filesystem(state,folder) VALUES(?,?)");
    delete_ = db_.Prepare("DELETE FROM filesystem WHERE folder=?");
    ready_ = true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Error update config db: %s", e.GetMessage().c_str());
  }
}

FolderStateStore::~FolderStateStore() {
  select_.Finalize();
  insert_.Finalize();
  delete_.Finalize();
  db_.Close();
}

bool FolderStateStore::RemoveFolders(const std::vector<std::string>& folders) {
  if (!ready_) return false;
  bool in_transaction = false;
  try {
    db_.Begin();
    in_transaction = true;
    for (const std::string& folder : folders) {
      delete_.Reset();
      delete_.Bind(1, folder);
      delete_.Execute();
    }
    db_.Commit();
    return true;
  } catch (const wxSQLite3Exception& e) {
    if (in_transaction) RollbackQuietly(db_);
    LogError("Error update config db: %s", e.GetMessage().c_str());
    return false;
  }
}

}  // namespace zarn
