// The run's backup set (every path the run covers) and the backup-set description the run
// uploads as "simple.map": the SetMapFile ("zarnmap.dat" in the data folder), UTF-8,
//   "CATEGORIES\n", "<position>|<set name>\n" per set of the configuration (from 0),
//   "\nFILES\n", then "<path>|<position>[,<position>...]\n" per file with the selected sets
//   that accept it.
// Runs on the backup thread under the filter-log lock.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/backup_set.h"
#include "core/backup_set_paths.h"
#include "core/configuration_store.h"
#include "core/unlisted_folders.h"

namespace zarn {

class Manifest;

// Fills backup_set from the scan cache's set contents, the changed files of the ChangeDatabase
// up to cutoff (FILETIME) and the file-system selection, less the global exclusions, and writes
// the SetMapFile. A SetMapFile that cannot be written leaves only the description out. Returns
// false when the thread was asked to stop (the set is then incomplete). *changes_read (when
// given) is false when the ChangeDatabase could not be read: the set then lacks the changed
// files that only it knows of.
//
// With the run's manifest, the set is checked against it: a file the manifest holds as live
// that is still on disk and selected joins the set too. The cache missed it (emptied, damaged,
// a scan cut short); left out, it would be deleted on the server. So does one selected below a
// folder the scans could not list (unlisted, when given), whatever is found at its path. When
// any was missed, one warning line says how many and both scans become due.
bool WriteBackupSetCategories(const ConfigurationStore& store, int64_t cutoff,
                              BackupSetPaths& backup_set, const Manifest* manifest = nullptr,
                              bool* changes_read = nullptr,
                              const UnlistedFolders* unlisted = nullptr);

// For each path: adds it to backup_set when a selected set accepts it and it lies in no folder
// the user unticked in the file-system selection (FolderTree::InUntickedFolder) and, when it was
// not in the set before, appends its line to out. False when the thread was asked to stop.
bool WriteCategoryEntry(const ConfigurationStore& store, std::span<const std::string> paths,
                        BackupSetPaths& backup_set, std::string& out);

}  // namespace zarn
