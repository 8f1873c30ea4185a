/*
 * Lookups and writes over the path map; only Set appends to the position list, so the positions
 * that PathAt and StateAt use stay fixed.
 */
#include "brivane_configuration/model/set_file_table.h"

namespace zarn {

std::optional<FolderState> SetFileTable::Find(const std::string& path) const {
  auto it = states_.find(path);
  if (it == states_.end()) return std::nullopt;
  return it->second;
}

void SetFileTable::Set(const std::string& path, FolderState state) {
  // try_emplace leaves an existing entry in place, so a path is listed only once in order_ and
  // only its state changes.
  auto [it, added] = states_.try_emplace(path, state);
  if (added)
    order_.push_back(&*it);
  else
    it->second = state;
}

bool SetFileTable::Update(const std::string& path, FolderState state) {
  auto it = states_.find(path);
  if (it == states_.end()) return false;
  it->second = state;
  return true;
}

}  // namespace zarn
