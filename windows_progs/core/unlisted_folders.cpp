/*
 * Keeps the folder list free of duplicates and matches a path only against whole path components.
 */
#include "core/unlisted_folders.h"

#include <algorithm>

namespace zarn {

void UnlistedFolders::Add(std::string folder) {
  if (std::find(folders_.begin(), folders_.end(), folder) == folders_.end()) {
    folders_.push_back(std::move(folder));
  }
}

bool UnlistedFolders::Covers(std::string_view path) const {
  for (std::string_view folder : folders_) {
    if (path.substr(0, folder.size()) != folder) continue;
    // So "C:\home\al" does not cover "C:\home\alice", while "C:\" covers every path on C:.
    if (path.size() == folder.size() || folder.back() == '\\' || path[folder.size()] == '\\') {
      return true;
    }
  }
  return false;
}

}  // namespace zarn
