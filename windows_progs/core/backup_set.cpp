#include "core/backup_set.h"

#include "core/black_list.h"
#include "core/parameters.h"
#include "platform/file_system.h"

namespace zarn {

BackupSet::BackupSet(std::string name, std::vector<Rule> rules, FolderTree folders,
                     bool selected, bool user)
    : name_(std::move(name)),
      rules_(std::move(rules)),
      folders_(std::move(folders)),
      selected_(selected),
      user_(user) {}

// True only for the two folder states that include a path.
bool BackupSet::SetIncludesPath(const std::string& path) const {
  return IncludesState(folders_.GetState(path));
}

bool BackupSet::SetAcceptsFile(const std::string& path) const {
  // The cheaper tree test runs first; the rules and the black list are checked only for included
  // paths.
  return SetIncludesPath(path) && EvaluateRules(rules_, path) && !IsBlackListed(path);
}

bool BackupSet::AddFile(const std::string& path) {
  if (!SetAcceptsFile(path)) return false;
  // An already matched file is not read or counted again.
  if (matched_.count(path) != 0) return true;
  platform::FileInfo info;
  CountAdded(path, platform::CurrentFileSystem().Stat(path, true, &info) == 0 ? std::optional<int64_t>(info.size)
                                                                               : std::nullopt);
  return true;
}

bool BackupSet::AddFile(const std::string& path, std::optional<int64_t> size) {
  if (!SetAcceptsFile(path)) return false;
  // A size counted earlier is kept, even when the new one differs.
  if (matched_.count(path) == 0) CountAdded(path, size);
  return true;
}

void BackupSet::CountAdded(const std::string& path, std::optional<int64_t> size) {
  // A file with no size is left out of both the matched files and the total.
  if (!size) return;
  matched_.emplace(path, *size);
  total_size_ += *size;
}

PathSet BackupSet::GetFiles() const {
  // Starts with the map's bucket count to avoid rehashing while copying.
  PathSet files(matched_.bucket_count());
  for (const auto& [path, size] : matched_) files.insert(path);
  return files;
}

void BackupSet::ClearFiles() {
  matched_.clear();
  total_size_ = 0;
}

// Name, selected and user flags and the matched files are not compared.
bool BackupSet::operator==(const BackupSet& other) const {
  if (rules_.size() != other.rules_.size()) return false;
  for (size_t i = 0; i < rules_.size(); ++i) {
    if (!(rules_[i] == other.rules_[i])) return false;
  }
  return folders_.Equals(other.folders_);
}

namespace {

// A set shows when it matched any bytes, when the user made it, or when hidden sets are shown.
bool IsVisible(const BackupSet& set, bool show_hidden) {
  return set.total_size() > 0 || set.user() || show_hidden;
}

}  // namespace

int BackupSetList::CountVisibleSets() const { return CountVisibleSets(GetOptionShowHiddenSets()); }

int BackupSetList::VisibleSetIndex(int n) const { return VisibleSetIndex(n, GetOptionShowHiddenSets()); }

int BackupSetList::CountVisibleSets(bool show_hidden) const {
  int count = 0;
  for (const BackupSet& set : sets) count += IsVisible(set, show_hidden) ? 1 : 0;
  return count;
}

int BackupSetList::VisibleSetIndex(int n, bool show_hidden) const {
  for (size_t i = 0; i < sets.size(); ++i) {
    // n counts down only on visible sets. With visibility [no, yes, yes] and n = 1, index 1 takes
    // n to 0 and index 2 is returned. A negative n never reaches 0, so it gives -1.
    if (IsVisible(sets[i], show_hidden) && n-- == 0) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace zarn
