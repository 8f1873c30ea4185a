// BackupSetPaths: the paths one backup run covers (its backup set), each once, with the file
// state the run last read for each. A run may cover hundreds of thousands of files, so the
// paths sit in a PathTable (shared blocks, an array of positions) rather than a set of strings:
// the set is alive while the manifest and the file states are, at the run's peak of memory.
// Paths keep the order they were first added in; views of them stay valid as long as the set.
// One thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

#include "core/file_state.h"
#include "core/path_table.h"

namespace zarn {

class BackupSetPaths {
 public:
  struct Mark {
    bool member = false;  // an erased path keeps its entry, unmarked
    uint8_t state = FILE_STATE_UNKNOWN;
  };
  using Entry = PathTable<Mark>::Entry;

  // The member entries, in the order their paths were first added.
  class const_iterator {
   public:
    using Inner = PathTable<Mark>::const_iterator;
    const_iterator(Inner at, Inner end) : at_(at), end_(end) { SkipErased(); }
    const Entry& operator*() const { return *at_; }
    const Entry* operator->() const { return &*at_; }
    const_iterator& operator++() {
      ++at_;
      SkipErased();
      return *this;
    }
    bool operator==(const const_iterator& other) const { return at_ == other.at_; }

   private:
    void SkipErased() {
      while (at_ != end_ && !at_->value.member) ++at_;
    }
    Inner at_;
    Inner end_;
  };

  BackupSetPaths() = default;
  BackupSetPaths(std::initializer_list<std::string_view> paths);
  BackupSetPaths(BackupSetPaths&&) noexcept = default;
  BackupSetPaths& operator=(BackupSetPaths&&) noexcept = default;

  // True when the path was not in the set.
  bool Insert(std::string_view path);
  void Erase(std::string_view path);
  bool Contains(std::string_view path) const;
  // Notes the file state of a path of the set; false (nothing noted) for any other path.
  bool NoteState(std::string_view path, int state);
  // Every member's state back to FILE_STATE_UNKNOWN.
  void ForgetStates();

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {table_.begin(), table_.end()}; }
  const_iterator end() const { return {table_.end(), table_.end()}; }

 private:
  PathTable<Mark> table_;
  size_t size_ = 0;
};

}  // namespace zarn
