// What a context menu knows about the selected items: which are backed up, whether a folder is
// among them, the name shown for one item, and the menu and help texts that follow. No toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brivane_shell/manifest_cache.h"

namespace zarn {

struct SelectionState {
  // Full paths, no duplicates; once assessed against a manifest, folders end with "\".
  std::vector<std::string> paths;
  int32_t in_manifest = 0;  // 1 every item is backed up, -1 some are, 0 none (or no manifest)
  bool has_folder = false;
  std::string display_name;  // the one selected item's name as a user reads it; empty for several
};

// Drops repeated paths (path identity), keeping the first of each in order.
std::vector<std::string> UniquePaths(std::vector<std::string> paths);

// Decides the states from the manifest (null: none loaded yet, nothing is backed up). is_folder
// tells a folder from a file; an item whose kind cannot be read counts as a folder. A folder is
// backed up when some backed-up file lies below it, a file when it has an entry. Once the answer
// is mixed the remaining items are only tested for being folders.
SelectionState AssessSelection(std::vector<std::string> paths, const CachedManifest* manifest,
                               const std::function<bool(const std::string&)>& is_folder);

// "Restore Previous Version", "Restore Files in Folder", "Restore Previous Versions" or
// "Restore Files" (translated).
std::string MenuItemText(const SelectionState& state);
// The status-bar help of the restore item (translated).
std::string CommandHelpText(const SelectionState& state);
// The verb of the restore item.
inline constexpr char kRestoreVerb[] = "ZarnRestore";

}  // namespace zarn
