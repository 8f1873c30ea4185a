// Backup sets: named selections of files. A set is a folder tree of folder states (which folders
// it covers) with a list of rules (which files in them it takes). The set list holds every set
// of the configuration with the global exclusions.
//
// The configuration program also keeps, per set, the files that matched and their total size.
// Sets and lists are plain values with no lock of their own: one thread uses one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/folder_tree.h"
#include "core/rule.h"

namespace zarn {

using PathSet = std::unordered_set<std::string>;
// The files a set matched, each with its size in bytes as the set scan found it.
using MatchedFileSizes = std::unordered_map<std::string, int64_t>;

class BackupSet {
 public:
  BackupSet(std::string name, std::vector<Rule> rules, FolderTree folders, bool selected,
            bool user);
  BackupSet(const BackupSet& other) = default;
  BackupSet& operator=(const BackupSet& other) = default;
  BackupSet(BackupSet&& other) noexcept = default;
  BackupSet& operator=(BackupSet&& other) noexcept = default;

  // The folder tree's state for the path is 5 or 7.
  bool SetIncludesPath(const std::string& path) const;
  static bool IncludesState(FolderState state) {
    return state == FOLDER_SELECTED_EXCEPT || state == FOLDER_INCLUDED;
  }
  // The tree includes the path, the rules accept it and it is not black-listed (state 3, 5
  // or 7), tested in this order.
  bool SetAcceptsFile(const std::string& path) const;

  // Configuration program: records an accepted file in the matched set with its size and adds the
  // size the first time (a file whose status cannot be read is not recorded; still true). False,
  // changing nothing, when the set does not accept the file.
  bool AddFile(const std::string& path);
  // The same with the file's size read beforehand (nullopt: its status could not be read), for
  // a caller that reads the status of many files at once.
  bool AddFile(const std::string& path, std::optional<int64_t> size);
  void ClearFiles();
  // The matched files' paths (a copy).
  PathSet GetFiles() const;
  // The matched files with the size each was counted with, for readers that must not copy them.
  const MatchedFileSizes& MatchedFiles() const { return matched_; }
  int64_t GetFileCount() const { return static_cast<int64_t>(matched_.size()); }

  // Same rules (pairwise rule equality) and equal folder trees; name and flags do not count.
  bool operator==(const BackupSet& other) const;

  const std::string& name() const { return name_; }
  void set_name(std::string name) { name_ = std::move(name); }
  const std::vector<Rule>& rules() const { return rules_; }
  std::vector<Rule>& rules() { return rules_; }
  const FolderTree& folders() const { return folders_; }
  FolderTree& folders() { return folders_; }
  bool selected() const { return selected_; }
  void set_selected(bool selected) { selected_ = selected; }
  bool user() const { return user_; }
  void set_user(bool user) { user_ = user; }
  int64_t total_size() const { return total_size_; }

 private:
  // For a path not matched yet: into the matched files with its size, and the size into the
  // total; nothing when its status could not be read (no size).
  void CountAdded(const std::string& path, std::optional<int64_t> size);

  std::string name_;
  std::vector<Rule> rules_;
  FolderTree folders_;
  bool selected_ = false;
  bool user_ = false;
  int64_t total_size_ = 0;
  MatchedFileSizes matched_{100};
};

using BackupSetArray = std::vector<BackupSet>;

class BackupSetList {
 public:
  BackupSetList() = default;
  BackupSetList(BackupSetArray set_array, PathSet exclusion_set)
      : sets(std::move(set_array)), exclusions(std::move(exclusion_set)) {}

  // Visible sets (configuration program): total size above 0, or made by the user, or every
  // set when the parameter "options.showhiddensets" is true.
  int CountVisibleSets() const;
  // The index in sets of the n-th visible set (n from 0, below the visible count); -1 when
  // there is none.
  int VisibleSetIndex(int n) const;
  // The same with the parameter read by the caller (a list asks for every row it draws).
  int CountVisibleSets(bool show_hidden) const;
  int VisibleSetIndex(int n, bool show_hidden) const;

  BackupSetArray sets;
  PathSet exclusions{100};
};

}  // namespace zarn
