/*
 * Turns the store into a plain snapshot and writes it to the configuration file in one SQLite
 * transaction: the file-system rows first, then each set with its folders and rules, then the
 * exclusions. OpenWithSchema must succeed first; when validation fails, it creates the schema
 * again and moves a damaged file aside. Each table is emptied and refilled, so after a commit the
 * file holds only the snapshot, and any failure rolls the whole write back.
 */
#include "brivane_configuration/model/save_configuration.h"

#include <algorithm>

#include "core/database_file.h"
#include "core/date_time.h"
#include "core/install_paths.h"
#include "core/log.h"

namespace zarn {
namespace {

bool IncludedInSet(FolderState state) {
  // These two states are stored as include 1 in fsitems; any other state is stored as 0.
  return state == FOLDER_SELECTED_EXCEPT || state == FOLDER_INCLUDED;
}

// A date that could not be read when the rule was loaded is stored empty: it loads back as
// the same unreadable date, and the rest of the configuration is saved.
void BindRuleDate(SqlStatement& statement, int index, int64_t ms, const std::string& set_name) {
  // kInvalidRuleDate becomes a default DateTime, which is invalid and takes the null branch, as
  // does any millisecond value FromUnixMs cannot turn into a valid date.
  const DateTime date = ms == kInvalidRuleDate ? DateTime() : DateTime::FromUnixMs(ms);
  if (date.IsValid()) {
    statement.Bind(index, date);
    return;
  }
  LogError("A rule of backup set \"%s\" has a date that cannot be read; it is saved without it",
           set_name.c_str());
  statement.BindNull(index);
}

// Opens the file with its schema in place; false (logged) when it cannot be had.
bool OpenWithSchema(SqlDatabase& db) {
  const std::string path = GetConfigFilePath(0);
  int code = 0;
  try {
    OpenSharedDatabase(db, path);
    // Validate can fail without throwing; code then stays 0, so the file is not treated as
    // damaged.
    if (ConfigurationStore::Validate(db, &code)) return true;
  } catch (const wxSQLite3Exception& e) {
    // The SQLite error code is kept to decide below whether the file must be moved aside.
    code = e.GetErrorCode();
  }
  LogError("Missing table in configuration");
  // Closed before the file may be moved or its schema created.
  db.Close();
  try {
    // Only a damaged-database code moves the file aside; a file that is merely busy stays where it
    // is.
    if (IsSqlDamagedCode(code)) MoveDatabaseAside(path, "Configuration", "unreadable");
    // A file that is only busy and complete by the time its lock is ours is kept as it is.
    ConfigurationStore::CreateSchema(true);
    OpenSharedDatabase(db, path);
    // Validated again after the schema was created; a second failure gives up.
    if (ConfigurationStore::Validate(db)) return true;
  } catch (const wxSQLite3Exception&) {
  }
  db.Close();
  LogError("Failed to clear configuration table");
  return false;
}

}  // namespace

ConfigurationSnapshot TakeConfigurationSnapshot(const ConfigurationStore& store) {
  ConfigurationSnapshot snapshot;
  // The stored paths of the file-system tree, as the header describes for the filesystem table.
  snapshot.file_system = store.file_system().ListStoredPaths();
  for (const BackupSet& set : store.sets().sets) {
    snapshot.sets.push_back(
        SavedSet{set.name(), set.user(), set.selected(), set.folders().ListPathsByState(2, -1), set.rules()});
  }
  const PathSet& exclusions = store.sets().exclusions;
  snapshot.exclusions.assign(exclusions.begin(), exclusions.end());
  // Sorted so that the exclusion rows come out in a fixed order, whatever order the path set
  // iterates in.
  std::sort(snapshot.exclusions.begin(), snapshot.exclusions.end());
  return snapshot;
}

bool SaveConfiguration(const ConfigurationStore& store) {
  return SaveConfiguration(TakeConfigurationSnapshot(store));
}

bool SaveConfiguration(const ConfigurationSnapshot& snapshot) {
  SqlDatabase db;
  if (!OpenWithSchema(db)) return false;
  // Chooses which of the two failure messages is logged.
  bool sets_part = false;
  // Rollback is attempted only once Begin has succeeded.
  bool begun = false;
  SqlStatement insert_folder, insert_set, insert_item, insert_rule, insert_exclusion;
  try {
    db.Begin();
    begun = true;
    // The filesystem table is emptied and filled again from the snapshot inside the transaction.
    db.Execute("DELETE FROM filesystem");
    insert_folder = db.Prepare("INSERT INTO filesystem(state,folder) VALUES(?,?)");
    for (const PathStateItem& item : snapshot.file_system) {
      // Each prepared statement is reset and bound again for every row instead of being prepared
      // once per row.
      insert_folder.Reset();
      insert_folder.Bind(1, static_cast<int>(item.state));
      insert_folder.Bind(2, item.path);
      insert_folder.Execute();
    }
    insert_folder.Finalize();

    // From here on a failure is reported as a failure of the backup-set part.
    sets_part = true;
    db.Execute("DELETE FROM fsitems");
    db.Execute("DELETE FROM rules");
    // Folders and rules are deleted together with the sets, because every set id is assigned anew
    // below.
    db.Execute("DELETE FROM sets");
    db.Execute("DELETE FROM exclusions");
    insert_set = db.Prepare("INSERT INTO sets(name,user,selected) VALUES(?,?,?)");
    insert_item = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(?,?,?)");
    insert_rule = db.Prepare(
        "INSERT INTO rules(set_id,include,type,operator,extensions,size,start_date,end_date,"
        "and_op_group) VALUES(?,?,?,?,?,?,?,?,?)");
    insert_exclusion = db.Prepare("INSERT INTO exclusions(file) VALUES(?)");
    for (const SavedSet& set : snapshot.sets) {
      insert_set.Reset();
      insert_set.Bind(1, set.name);
      insert_set.Bind(2, set.user ? 1 : 0);
      insert_set.Bind(3, set.selected ? 1 : 0);
      insert_set.Execute();
      // The row id of the set just inserted links its folder and rule rows to it.
      int64_t set_id = db.GetLastRowId();
      for (const PathStateItem& item : set.folders) {
        insert_item.Reset();
        insert_item.Bind(1, set_id);
        insert_item.Bind(2, IncludedInSet(item.state) ? 1 : 0);
        insert_item.Bind(3, item.path);
        insert_item.Execute();
      }
      for (const Rule& rule : set.rules) {
        insert_rule.Reset();
        insert_rule.Bind(1, set_id);
        insert_rule.Bind(2, rule.include ? 1 : 0);
        insert_rule.Bind(3, static_cast<int>(rule.type));
        insert_rule.Bind(4, static_cast<int>(rule.op));
        // Names are joined in the form that the rule's type uses.
        insert_rule.Bind(5, JoinRuleNames(rule.type, rule.names));
        insert_rule.Bind(6, rule.size);
        BindRuleDate(insert_rule, 7, rule.start_date, set.name);
        BindRuleDate(insert_rule, 8, rule.end_date, set.name);
        insert_rule.Bind(9, static_cast<int>(rule.and_group));
        insert_rule.Execute();
      }
    }
    for (const std::string& path : snapshot.exclusions) {
      insert_exclusion.Reset();
      insert_exclusion.Bind(1, path);
      insert_exclusion.Execute();
    }
    insert_set.Finalize();
    insert_item.Finalize();
    insert_rule.Finalize();
    insert_exclusion.Finalize();
    // If Commit throws, the catch below finalizes the statements and attempts a rollback.
    db.Commit();
    return true;
  } catch (const wxSQLite3Exception&) {
    // Every statement is finalized first, including any that were never prepared.
    for (SqlStatement* statement : {&insert_folder, &insert_set, &insert_item, &insert_rule, &insert_exclusion})
      statement->Finalize();
    if (begun) {
      try {
        db.Rollback();
      } catch (const wxSQLite3Exception&) {
        // A failed commit may have ended the transaction already.
      }
    }
    db.Close();
    // sets_part tells whether the failure came after the filesystem rows were written.
    LogError(sets_part ? "Failed to save the backup set configuration"
                       : "Failed to save filesystem configuration");
    return false;
  }
}

}  // namespace zarn
