// The paths of a backup set or a change list as a set of strings, for comparing in tests.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "core/backup_set_paths.h"
#include "core/file_state_db.h"

namespace zarn::testing {

inline PathSet PathSetOf(const BackupSetPaths& paths) {
  PathSet set;
  for (const BackupSetPaths::Entry& entry : paths) set.emplace(entry.path);
  return set;
}

inline PathSet PathSetOf(const PathRefs& paths) {
  PathSet set;
  for (const std::string_view path : paths) set.emplace(path);
  return set;
}

}  // namespace zarn::testing
