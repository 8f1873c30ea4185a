// What decides that a backed-up file may be deleted on the server. The scan cache that the
// backup set is built from may be empty, damaged or cut short; it is never the evidence for a
// deletion. A deletion goes out only for a file that is really gone (nothing at its path, or
// no longer a regular file there) or that the configuration no longer selects. A file that is
// on disk and selected, or whose presence cannot be told, is never deleted on the server; nor
// is one whose volume is not mounted (a removable or network file system that is away leaves
// an empty or missing folder behind, which says nothing about the files on it).
//
// Runs on the backup thread under the filter-log lock.
#pragma once

#include <cstdint>
#include <string>

#include "core/configuration_store.h"
#include "core/file_state_db.h"
#include "core/unlisted_folders.h"

namespace zarn {

enum class DiskPresence {
  kRegularFile,  // a file that a run would back up
  kGone,         // nothing at the path (or a component of it is no folder)
  kOther,        // a folder, a symbolic link or a device now stands there
  kUnknown,      // the path could not be examined
};

DiskPresence LookOnDisk(const std::string& path);

// True when the configuration selects the file: not globally excluded, not black-listed, not in
// a folder the user unticked, and accepted by a selected set or included by the file-system
// selection.
bool SelectionCoversFile(const ConfigurationStore& store, const std::string& path);

// The last look before the sender sends the pending deletions: every file in
// FILE_STATE_PENDING that is on disk and selected, that cannot be examined (below a folder the
// scans could not list, when unlisted is given, included), or whose volume is not mounted goes
// back to FILE_STATE_FULL (the next run compares it with the manifest), with one warning line
// for those on disk or unreadable and one for those skipped for their volume.
// RESULT_OK, RESULT_CANCELLED (nothing changed) or RESULT_FILE_STATE_CORRUPT when the states
// cannot be read or set.
int32_t ConfirmPendingDeletions(const ConfigurationStore& store, FileStateDb& states,
                                const UnlistedFolders* unlisted = nullptr);

}  // namespace zarn
