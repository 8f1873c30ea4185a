/*
 * Tells whether the system counts as a workstation by looking for a session file in either session
 * folder under the system root.
 */
#include "platform/system_edition.h"

#include <dirent.h>

#include <string>
#include <string_view>

#include "platform/system_root.h"

namespace zarn::platform {
namespace {

// Opens the folder and reads entries until one qualifies; a missing or unreadable folder counts as
// holding none.
bool HoldsSessionFile(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    // The size check needs at least one character before the suffix: "gnome.desktop" (13
    // characters) qualifies, a bare ".desktop" does not, and hidden names are skipped.
    if (name.size() > 8 && name.substr(name.size() - 8) == ".desktop" && name.front() != '.') {
      found = true;
      break;
    }
  }
  // Reached on both the found and the not-found path, so the directory stream is released either
  // way.
  closedir(dir);
  return found;
}

}  // namespace

bool IsWorkstationEdition() {
  return HoldsSessionFile(UnderRoot("usr/share/xsessions")) ||
         HoldsSessionFile(UnderRoot("usr/share/wayland-sessions"));
}

}  // namespace zarn::platform
