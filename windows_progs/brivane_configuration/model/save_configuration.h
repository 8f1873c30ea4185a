// Saving the whole configuration: the configuration program replaces the content of
// "zarnconf.dat" with its in-memory selection in one pass.
//
// What is written: the file-system tree's nodes whose state differs from their parent's and
// the paths the user unticked (filesystem, FolderTree::ListStoredPaths), every set in list order (sets) with its folders (fsitems: include 1 for states
// 5 and 7) and rules (rules), and the exclusion set (exclusions). Set ids are assigned anew on
// every save; the order of sets, folders and rules is kept by the row ids.
//
// The save is one transaction: the engine, reading at the same time, sees the old file or the
// new one, and a failure leaves the file exactly as it was. The file is opened as a shared
// database (owner and group only, mode 0660).
//
// The snapshot is taken from the store by its owner, under whatever locks guard it; the writing
// needs no lock and may wait for SQLite (up to its busy time-out), so it belongs on a worker.
#pragma once

#include <string>
#include <vector>

#include "core/configuration_store.h"
#include "core/folder_tree.h"
#include "core/rule.h"

namespace zarn {

struct SavedSet {
  std::string name;
  bool user = false;
  bool selected = false;
  PathStateList folders;  // ListPathsByState mode 2, every state
  std::vector<Rule> rules;
};

struct ConfigurationSnapshot {
  PathStateList file_system;  // ListStoredPaths
  std::vector<SavedSet> sets;
  std::vector<std::string> exclusions;  // sorted
};

ConfigurationSnapshot TakeConfigurationSnapshot(const ConfigurationStore& store);

// Writes the snapshot; true when the transaction committed. A file whose tables are missing gets
// the schema first ("Missing table in configuration"; a file that is not a database is moved
// aside); when that fails: "Failed to clear configuration table", false. A failure while
// writing rolls back and logs "Failed to save filesystem configuration" or "Failed to save the
// backup set configuration", false. A rule date that could not be read when it was loaded is
// stored empty, with an error line that names the set.
bool SaveConfiguration(const ConfigurationSnapshot& snapshot);
// The same for a store nobody else is changing.
bool SaveConfiguration(const ConfigurationStore& store);

}  // namespace zarn
