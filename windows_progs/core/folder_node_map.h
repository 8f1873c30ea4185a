// The children of a folder-tree node, each owned and found by its exact name.
//
// A tree that mirrors a selection of files is mostly leaves, so an empty map holds no heap, and
// the children of a node sit in one array in the order they were added (which is the order they
// are visited). Lookups scan a few children; past kIndexedFrom an open-addressing index of the
// names keeps them constant-time, so a folder of a hundred thousand files costs about 16 bytes
// per child beside the children themselves.
//
// No lock: the owning tree's one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace zarn {

class FolderNode;

class FolderNodeMap {
 public:
  using Entries = std::vector<std::unique_ptr<FolderNode>>;
  // Children that a lookup scans before an index is kept.
  static constexpr size_t kIndexedFrom = 16;

  FolderNodeMap();
  ~FolderNodeMap();
  FolderNodeMap(FolderNodeMap&& other) noexcept;
  FolderNodeMap& operator=(FolderNodeMap&& other) noexcept;
  FolderNodeMap(const FolderNodeMap&) = delete;
  FolderNodeMap& operator=(const FolderNodeMap&) = delete;

  // The child of that name, or null.
  FolderNode* Find(std::string_view name) const;
  // Adds the node under its name; a child of the same name is replaced (in its place).
  FolderNode& Insert(std::unique_ptr<FolderNode> node);
  // Drops the child of that name with its subtree; false when there is none.
  bool Erase(std::string_view name);
  // Drops every child and gives back the memory.
  void Clear();

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // In the order added.
  Entries::const_iterator begin() const { return entries_.begin(); }
  Entries::const_iterator end() const { return entries_.end(); }

 private:
  static constexpr size_t kNotFound = SIZE_MAX;

  size_t Position(std::string_view name) const;
  // Makes the index for the current children in a table of the given size (a power of two),
  // or drops it when there are too few children to need one.
  void Reindex(size_t slots);
  void IndexEntry(size_t position);

  Entries entries_;
  // Each slot: 0 when free, else the name's hash in the high 32 bits and the position + 1 in
  // the low 32. At most half full.
  std::unique_ptr<uint64_t[]> slots_;
  size_t slot_mask_ = 0;
};

}  // namespace zarn
