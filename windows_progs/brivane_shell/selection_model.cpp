/*
 * Reduces a shell selection to what the restore menu needs. UniquePaths removes repeats, and
 * AssessSelection tests each path against the cached manifest and marks folders. MenuItemText and
 * CommandHelpText then choose their texts from the resulting SelectionState, looking only at
 * has_folder and at whether display_name is set, which happens only when exactly one path is
 * selected.
 */
#include "brivane_shell/selection_model.h"

#include <string_view>
#include <unordered_set>

#include "gui/text_format.h"
#include "core/translation.h"
#include "platform/display_path.h"

namespace zarn {

std::vector<std::string> UniquePaths(std::vector<std::string> paths) {
  // Path identity is exact comparison (platform::SamePath), so a hash of the text serves.
  std::unordered_set<std::string> seen;
  std::vector<std::string> unique;
  for (std::string& path : paths) {
    // insert(...).second is true only the first time a text is seen, so later repeats are dropped
    // and the first occurrences keep their order; moving out is allowed because paths is the
    // function's own copy.
    if (seen.insert(path).second) unique.push_back(std::move(path));
  }
  return unique;
}

namespace {

std::string LastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '\\') path.pop_back();
  size_t slash = path.rfind('\\');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

SelectionState AssessSelection(std::vector<std::string> paths, const CachedManifest* manifest,
                               const std::function<bool(const std::string&)>& is_folder) {
  SelectionState state;
  state.paths = std::move(paths);
  if (manifest) {
    bool some_in = false, some_out = false;
    for (std::string& path : state.paths) {
      // Worked out before this item is tested, so once both kinds have been seen the manifest is
      // no longer asked, although folders are still marked and given their trailing backslash.
      const bool mixed = some_in && some_out;
      if (is_folder(path)) {
        state.has_folder = true;
        if (!mixed) (manifest->HasFolder(path) ? some_in : some_out) = true;
        // Appended after the manifest lookup, so HasFolder sees the path as it came. "C:\home" is
        // stored as "C:\home\".
        if (path.empty() || path.back() != '\\') path += '\\';
      } else if (!mixed) {
        (manifest->HasFile(path) ? some_in : some_out) = true;
      }
    }
    // One backed-up file and one that is not gives -1, all backed up gives 1, and none gives 0.
    // Without a manifest the default 0 stays.
    state.in_manifest = some_in && some_out ? -1 : some_in ? 1 : 0;
  }
  // Several paths leave display_name empty, and the two text functions read that as the plural
  // form.
  if (state.paths.size() == 1)
    state.display_name = platform::DisplayName(LastComponent(state.paths.front()));
  return state;
}

std::string MenuItemText(const SelectionState& state) {
  if (!state.display_name.empty()) {
    return Tr(state.has_folder ? "Restore Files in Folder" : "Restore Previous Version");
  }
  return Tr(state.has_folder ? "Restore Files" : "Restore Previous Versions");
}

std::string CommandHelpText(const SelectionState& state) {
  if (state.display_name.empty()) return Tr("Restore older versions of the selected files.");
  if (state.has_folder) {
    return FormatText(Tr("Restore files in %s from the Zarn servers."), state.display_name);
  }
  return FormatText(Tr("Restore an older version of %s from the Zarn servers."), state.display_name);
}

}  // namespace zarn
