// The default configuration a first start offers before the user chose anything: one
// pre-configured backup set (user flag clear, not selected) per standard folder of the user
// who runs the program: documents, pictures, music, videos and desktop. Each folder is written
// in the percent-token notation of stored folder rows ("%my documents%") and resolved as the
// configuration store resolves them, so the sets follow whoever runs the first start.
//
// A set whose folder has no files is hidden by the visible-sets rule; the set-up wizard selects
// the sets that hold files. Saved, a set keeps its resolved folder: the engine, which loads the
// file as root, must back up that user's folders, not its own. Toolkit-free; any thread.
#pragma once

#include <vector>

#include "core/backup_set.h"

namespace zarn {

struct DefaultSetDefinition {
  const char* name;
  const char* folder;  // percent-token notation
};

// In the order the sets are offered.
const std::vector<DefaultSetDefinition>& DefaultSetDefinitions();

// The default sets for the current user. A folder that does not resolve (no profile), that is
// the home folder itself (a user folder switched off) or that an earlier set took already gives
// no set.
BackupSetArray MakeDefaultBackupSets();

// Adds the default sets to a list without sets; false (nothing added) when it holds some or
// none could be made.
bool AddDefaultBackupSets(BackupSetList& list);

}  // namespace zarn
