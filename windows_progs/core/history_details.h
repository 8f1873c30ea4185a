// HistoryDetails: the files of one backup run with their HistoryDetail, each path once, in the
// order they were added. A run keeps one for every file it sends until its history is written,
// so the paths share large blocks and the lookup table is an array of positions: a node and a
// string allocation per file were a large share of a big first run's memory.
//
// Details and the views of their paths stay where they are while others are added. A
// HistoryDetails belongs to one thread at a time, except that the threads of a run may change
// the details of different paths at once once no path is added any more.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/history_detail.h"

namespace zarn {

class HistoryDetails {
 public:
  struct Entry {
    std::string_view path;  // held by the HistoryDetails
    HistoryDetail detail;
  };
  using iterator = std::deque<Entry>::iterator;
  using const_iterator = std::deque<Entry>::const_iterator;

  HistoryDetails();
  ~HistoryDetails();
  HistoryDetails(HistoryDetails&&) noexcept;
  HistoryDetails& operator=(HistoryDetails&&) noexcept;
  HistoryDetails(const HistoryDetails&) = delete;
  HistoryDetails& operator=(const HistoryDetails&) = delete;

  // The path's detail; an empty one is added first when the path has none.
  HistoryDetail& operator[](std::string_view path);
  // Null when the path has none.
  HistoryDetail* Find(std::string_view path);
  const HistoryDetail* Find(std::string_view path) const;
  // The details' own copy of the path; nullopt when the path has none.
  std::optional<std::string_view> StoredPath(std::string_view path) const;
  bool Contains(std::string_view path) const { return Find(path) != nullptr; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;

  // The slot holding the path's position, or the free slot where it would go.
  size_t Slot(std::string_view path) const;
  void Grow();
  std::string_view StorePath(std::string_view path);

  std::deque<Entry> entries_;
  std::vector<uint32_t> slots_;  // positions in entries_, kFree when empty; a power of two long
  std::vector<std::unique_ptr<char[]>> blocks_;
  size_t block_used_ = 0;  // of the last block
};

}  // namespace zarn
