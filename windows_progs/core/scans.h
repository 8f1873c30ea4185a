// The two scans that fill the scan cache, and the watched-folder list that follows them.
//
// The set scan walks the folders of the backup sets and records in set_contents the files some
// set accepts; the file-system scan walks the file-system selection and records every file
// found in fs_contents (ConfigurationStore::ScanFileSystem). Both leave out folders whose
// black-list state is 7, symbolic links (reparse points), devices and the pseudo file systems
// (/proc, /sys, /dev, /run). Every name is carried (platform/windows_path.h); folders are
// reached at any depth. A path that is there but cannot be read is kept as a file, so that the
// run tells the user it was left out; a folder that cannot be listed is logged ("Unable to list
// folder for backup: (%d: %s)") and given to the caller (UnlistedFolders), who names it among
// what the run could not back up and makes the scan due again.
// Paths are reached without following a link a user could have placed on them
// (FileSystem::StatWalked, ListFolderWalked): a folder swapped for one is not listed this
// time, and a path with such a link above it is kept like one that cannot be read.
//
// Both test the thread's stop request between items; a stopped scan leaves its "scan due"
// parameter as it was. The file-system scan writes its batches on a helper thread of its own
// while it goes on listing; a stop drops the batches still waiting and lets the one being
// written finish. A scan sets its parameter false only when it ran to its end and every
// write to the cache succeeded, so a failed write is repaired by the next scan.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/backup_set.h"
#include "core/configuration_store.h"
#include "core/unlisted_folders.h"

namespace zarn {

// Scans one set (only adding to set_contents) or, with set null, every set of the store
// (replacing set_contents and clearing "options.set_scan"). *files_found (when given) counts
// the files seen as the walk finds them, so another thread can show the progress. Folders that
// could not be listed are added to *unlisted (when given). True when the scan ran to its end.
bool ScanBackupSets(const ConfigurationStore& store, const BackupSet* set,
                    std::atomic<int64_t>* files_found, UnlistedFolders* unlisted = nullptr);

// Tells the filter driver which folders to watch: the folders in state 5, 6 or 7 of the
// selected sets and of the file-system tree (each node whose state differs from its
// parent's), and every mount point one of them includes.
void UpdateFilterFolderList(const ConfigurationStore& store);

// UpdateFilterFolderList from the saved configuration, read whole. A configuration read in part
// (busy, damaged) would leave folders unwatched until the next run, so then nothing is written,
// with the log line "Unable to read the backup configuration; the folder list is not written
// again", and the result is false.
bool UpdateFilterFolderListFromSaved();

}  // namespace zarn
