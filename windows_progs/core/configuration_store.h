// The configuration store: the user's backup selection as it lies on disk, the SQLite file
// "zarnconf.dat" in the configuration folder, loaded into a set list and the global
// file-system tree.
//
// A store holds no connection: the file is open only while loading or creating the schema, so
// every new store sees the last saved file. The writer (the configuration program) saves in
// transactions; SQLite's locks with the 60000 ms busy time-out order readers and writers.
//
// Last good copy: every load that read the whole file and found it whole (SQLite's quick_check)
// refreshes "zarnconf.dat.lastgood" beside it (a consistent copy, made only when the file
// changed since), so that damage never costs the user the sets.
//
// Opening: load; when the file is not a database, lacks tables, fails its integrity check or has
// a part that cannot be read (a set's rules or folders, the exclusions, the file-system
// selection), the last good copy takes its place (the damaged file is moved aside, a warning
// names the copy) and is loaded. Without a usable copy a file that is not a database or lacks
// tables gets the schema anew (every set is lost) and is loaded again, while a damaged file that
// still reads in part stays: the store holds what could be read, and Load keeps refusing it, so
// that no backup runs on a selection read in part (the missing files would be deleted). A file
// that another process only holds busy or locked beyond the busy time-out is never recreated:
// the store stays empty for this use and the file is left as it is. Files written before rule
// groups existed gain the and_op_group column on load, inside a write transaction, so two
// processes upgrading at once cannot trip over each other.
//
// One thread uses a store at a time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/backup_set.h"
#include "core/folder_tree.h"
#include "core/sql_database.h"

namespace zarn {

class UnlistedFolders;

class ConfigurationStore {
 public:
  // Opens the store as described above. A failing CREATE while recreating the schema throws
  // wxSQLite3Exception to the caller.
  ConfigurationStore();
  ~ConfigurationStore();
  ConfigurationStore(const ConfigurationStore&) = delete;
  ConfigurationStore& operator=(const ConfigurationStore&) = delete;

  // Name of the last good copy: the file's name followed by this.
  static constexpr const char* kLastGoodCopySuffix = ".lastgood";

  // POSIX path of "zarnconf.dat" (empty when the configuration folder is unknown).
  static std::string FilePath();
  // POSIX path of its last good copy.
  static std::string LastGoodCopyFilePath();

  // Drops and creates every table on its own connection, in one transaction. With
  // keep_complete, a file whose five tables all exist by the time the lock is held is left as
  // it is (another process made it meanwhile). Failing DROPs are ignored; a failing CREATE
  // throws.
  static void CreateSchema(bool keep_complete = false);
  // True when the five tables exist, adding the and_op_group column to an old rules table.
  // Failures log "Invalid config database: %s" and give false; *error_code (when given) gets
  // their code (0 for a missing table).
  static bool Validate(SqlDatabase& db, int* error_code = nullptr);
  // Reads the file into the list and the tree; false when the file could not be read whole
  // (the list and the tree may then hold part of it).
  bool Load();

  // The file-system scan (scans.cpp): refills fs_contents of the scan cache from the
  // file-system tree, in batches. True when it ran to its end. Folders it could not list are
  // added to *unlisted (when given).
  bool ScanFileSystem(UnlistedFolders* unlisted = nullptr);

  BackupSetList& sets() { return *list_; }
  const BackupSetList& sets() const { return *list_; }
  // Loaded row by row with FolderTree::SetStoredState: a row in state 0 is a path the user
  // unticked, and no set takes what lies below it (FolderTree::InUntickedFolder).
  FolderTree& file_system() { return *tree_; }
  const FolderTree& file_system() const { return *tree_; }

 private:
  enum class LoadOutcome { kLoaded, kFailed, kBusy, kNotADatabase, kMissingTables, kDamaged };
  LoadOutcome LoadFile();

  std::unique_ptr<BackupSetList> list_;
  std::unique_ptr<FolderTree> tree_;
};

// Row-wise changes of the file-system selection, for the change computation that removes rows
// of vanished folders. Holds its own connection with three prepared statements.
class FolderStateStore {
 public:
  // Opens the file and prepares the statements; a failure is logged ("Error update config
  // db: %s") and leaves the store unusable (RemoveFolders gives false).
  FolderStateStore();
  ~FolderStateStore();
  FolderStateStore(const FolderStateStore&) = delete;
  FolderStateStore& operator=(const FolderStateStore&) = delete;

  // Deletes the filesystem rows of the folders in one transaction. False (rolled back, logged
  // "Error update config db: %s") on failure. Unknown folders delete nothing.
  bool RemoveFolders(const std::vector<std::string>& folders);

 private:
  SqlDatabase db_;
  SqlStatement select_;
  SqlStatement insert_;
  SqlStatement delete_;
  bool ready_ = false;
};

}  // namespace zarn
