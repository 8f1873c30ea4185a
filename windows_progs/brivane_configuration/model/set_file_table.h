// The set-file table: for every file a backup set matched, whether it is selected (FolderState 7)
// or not (0). Entries are added by the set synchronisation and never removed, so a reader can
// walk the table by position in chunks, letting go of the lock in between, while entries are
// added behind it. No lock of its own: the selection synchroniser's table lock guards it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/folder_tree.h"

namespace zarn {

class SetFileTable {
 public:
  SetFileTable() : states_(100) {}
  SetFileTable(const SetFileTable&) = delete;
  SetFileTable& operator=(const SetFileTable&) = delete;

  size_t size() const { return order_.size(); }
  // The entry's state, or nullopt when the path has none.
  std::optional<FolderState> Find(const std::string& path) const;
  // Adds the entry or replaces its state.
  void Set(const std::string& path, FolderState state);
  // Changes an existing entry; false when the path has none.
  bool Update(const std::string& path, FolderState state);

  // Entries by position, in the order they were added.
  const std::string& PathAt(size_t index) const { return order_[index]->first; }
  FolderState StateAt(size_t index) const { return order_[index]->second; }
  void SetStateAt(size_t index, FolderState state) { order_[index]->second = state; }

 private:
  using Map = std::unordered_map<std::string, FolderState>;
  Map states_;
  std::vector<Map::value_type*> order_;  // map nodes never move
};

}  // namespace zarn
