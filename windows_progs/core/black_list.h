// The black list and the gray list: shared folder trees of what is never backed up, and of what
// normally needs no backup.
//
// BlackList: never backed up and never watched (volume housekeeping folders, paging and
// hibernation files, temporary and cache folders, the system's own data folder). Items are in
// state 7, exceptions in 0. Unless the parameter "options.graylist" is set, the gray list is
// built into it as well.
// GrayList: the Windows and program folders, per-user local settings, with the application
// data that does need a backup carved out again (state 0).
//
// Sharing: one black list per process, held by a process-wide pointer with a reference of its
// own. GetBlackList hands out the tree with one more reference, which the caller gives back
// with FolderTree::Release (BlackListRef does it). Readers take their reference under a short
// lock of the pointer, so a rebuild can never free a tree between the read of the pointer and
// the reference. Builds are serialised by the black-list lock. The gray list is built once and
// kept to the end of the process. Published trees are never changed. Any thread.
//
// The first build installs these lists as the shared exclusion lists of CountFolderEntries.
#pragma once

#include <memory>
#include <string>

#include "core/folder_tree.h"

namespace zarn {

// With rebuild false, the existing list (built when there is none); with true, a new list that
// replaces the old one. The caller owns one reference.
FolderTree* GetBlackList(bool rebuild);

// A new list like GetBlackList(true), with the gray list left out when show_protected is true
// and merged in otherwise, whatever the parameter says: the configuration program's view while
// the user has changed the option but not saved it yet. The caller owns one reference.
FolderTree* RebuildBlackList(bool show_protected);

struct FolderTreeReleaser {
  void operator()(FolderTree* tree) const {
    if (tree) tree->Release();
  }
};
using BlackListRef = std::unique_ptr<FolderTree, FolderTreeReleaser>;
inline BlackListRef AcquireBlackList(bool rebuild = false) { return BlackListRef(GetBlackList(rebuild)); }

// Black-list state 3, 5 or 7: excluded from sets and from change computation.
bool IsBlackListed(const std::string& path);
// Black-list state 1, 3 or 5: black-listed items lie below it. Scans skip a path only when it
// is black-listed and not partly black-listed (state 7).
bool IsPartlyBlackListed(const std::string& path);
// True when a scan skips the path: black-list state 7.
bool IsSkippedByScans(const std::string& path);

// Clears the process-wide pointer and gives back its reference (at program exit).
void ReleaseBlackList();

// The gray list, built on first use; never released.
const FolderTree* GetGrayList();
// Gray-list state 1, 3, 5 or 7.
bool IsGrayListed(const std::string& path);
inline bool IsGrayListedState(int32_t state) { return state == 1 || state == 3 || state == 5 || state == 7; }
// Adds the gray-list items to a tree.
void BuildGrayList(FolderTree* tree);

}  // namespace zarn
