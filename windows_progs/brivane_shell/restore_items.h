// Turning the choice made in the versions dialog into the files to restore: for each backed-up
// file under the selection, the version standing at the chosen backup time and where it goes.
// No toolkit; reads the file system only through the exists test it is given. Any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "brivane_shell/manifest_cache.h"
#include "core/restore_item.h"

namespace zarn {

// The folder that every selected path lies in, with a final "\": the longest run of whole
// leading components shared with the first path (a path sharing none is passed over).
// "C:\Data\Proj\" alone gives "C:\Data\Proj\"; "C:\Data\a.txt" and "C:\Data\b.txt" give
// "C:\Data\".
std::string CommonParentFolder(const std::vector<std::string>& selection);

// Where Copy To takes the selected items from: the folder that holds them (the common folder of
// their parents), so that each lands under the chosen folder as itself, a folder as that folder.
// "C:\Data\Proj\" alone gives "C:\Data\"; "C:\Data\a.txt" with "C:\Data\Proj\" gives
// "C:\Data\". A root ("C:\") has no parent: its contents land in the chosen folder.
std::string CopyToBase(const std::vector<std::string>& selection);

// The backup times among runs' (the backup runs') at which something of the selection was there:
// some file it stands for backed up at or before the time and not deleted at it. The versions list
// of a folder or several items offers these runs only.
std::unordered_set<uint32_t> BackupTimesSelectionExisted(const CachedManifest& manifest,
                                                         const std::vector<std::string>& selection,
                                                         const FileVersionArray& runs);

using ExistsTest = std::function<bool(const std::string& path)>;

// Whether restoring items would replace something: any of their targets exists (a Copy To asks
// whether to overwrite only then).
bool WouldReplaceAny(const RestoreItemArray& items, const ExistsTest& exists);

// The files to restore, in selection order and, below a folder, in path order. Selected paths
// ending in "\" are folders and take every entry below them (whole components); any other path
// takes only its own entry. Each file contributes its newest live version backed up at or before
// chosen_time; a file without one is left out.
//
// Where each goes: with base and target, target + the path below base; otherwise the file's own
// path. An existing file that may not be replaced gets a free name instead: the first component
// below base (target when given) is numbered, a file as the engine numbers it ("report (1) .doc",
// "README (1)"), a folder as a whole ("Proj (1)\a.txt"). A single file restored in place
// without overwriting keeps its path: the engine then picks the free name itself.
RestoreItemArray BuildRestoreItems(const CachedManifest& manifest,
                                   const std::vector<std::string>& selection, int64_t chosen_time,
                                   const std::string& base, const std::string& target,
                                   bool overwrite, const ExistsTest& exists);

}  // namespace zarn
