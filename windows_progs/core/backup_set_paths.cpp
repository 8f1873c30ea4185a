/*
 * Stores set membership as a flag on PathTable entries instead of removing entries. Erase only
 * clears the flag, and size_ counts the flagged entries, so a path that is erased and added again
 * keeps its first position.
 */
#include "core/backup_set_paths.h"

namespace zarn {

BackupSetPaths::BackupSetPaths(std::initializer_list<std::string_view> paths) {
  for (const std::string_view path : paths) Insert(path);
}

bool BackupSetPaths::Insert(std::string_view path) {
  // operator[] creates an unflagged entry for a new path. An erased path finds its old entry here.
  Mark& mark = table_[path];
  if (mark.member) return false;
  // A re-added path starts again with an unknown state, not the state it had before it was erased.
  mark = Mark{true, FILE_STATE_UNKNOWN};
  ++size_;
  return true;
}

void BackupSetPaths::Erase(std::string_view path) {
  Mark* mark = table_.Find(path);
  // Erasing an absent or already erased path changes nothing, so size_ never drops twice for one
  // path.
  if (mark == nullptr || !mark->member) return;
  mark->member = false;
  --size_;
}

bool BackupSetPaths::Contains(std::string_view path) const {
  const Mark* mark = table_.Find(path);
  return mark != nullptr && mark->member;
}

bool BackupSetPaths::NoteState(std::string_view path, int state) {
  Mark* mark = table_.Find(path);
  if (mark == nullptr || !mark->member) return false;
  mark->state = FileStateByte(state);
  return true;
}

void BackupSetPaths::ForgetStates() {
  // This also resets unflagged entries. Insert resets the state anyway.
  for (auto& entry : table_) entry.value.state = FILE_STATE_UNKNOWN;
}

}  // namespace zarn
