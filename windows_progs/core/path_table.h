// PathTable<Value>: paths, each once, with a Value each, in the order they were added. A backup
// run holds hundreds of thousands of them, so the paths share large blocks and the lookup table
// is an array of positions: a node and a string allocation per path were a large share of a big
// run's memory. Values and the views of their paths stay where they are while others are added.
// One thread at a time, except that several may change the values of different paths once no
// path is added any more.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn {

// Path bytes in large blocks: one allocation per block of paths instead of one per path. Used by
// PathTable and the Manifest.
class PathBlocks {
 public:
  explicit PathBlocks(size_t block_size = 256 * 1024) : block_size_(block_size) {}

  // A copy of the path that lives as long as the blocks.
  std::string_view Store(std::string_view path);
  // Frees the last path stored, when nothing was stored after it in its block.
  void GiveBack(std::string_view stored);

 private:
  size_t block_size_;
  std::vector<std::unique_ptr<char[]>> blocks_;
  char* current_ = nullptr;
  size_t used_ = 0;  // of the current block
};

template <typename Value>
class PathTable {
 public:
  struct Entry {
    std::string_view path;  // held by the table
    Value value;
  };
  using iterator = typename std::deque<Entry>::iterator;
  using const_iterator = typename std::deque<Entry>::const_iterator;

  PathTable() = default;
  PathTable(PathTable&&) noexcept = default;
  PathTable& operator=(PathTable&&) noexcept = default;
  PathTable(const PathTable&) = delete;
  PathTable& operator=(const PathTable&) = delete;

  // The path's value; a value-initialised one is added first when the path has none.
  Value& operator[](std::string_view path) {
    // Half full at most, so that a search ends soon.
    if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
    const size_t slot = Slot(path);
    if (slots_[slot] != kFree) return entries_[slots_[slot]].value;
    slots_[slot] = static_cast<uint32_t>(entries_.size());
    entries_.push_back(Entry{blocks_.Store(path), Value()});
    return entries_.back().value;
  }
  // Null when the path has none.
  const Value* Find(std::string_view path) const {
    const Entry* entry = FindEntry(path);
    return entry != nullptr ? &entry->value : nullptr;
  }
  Value* Find(std::string_view path) {
    return const_cast<Value*>(std::as_const(*this).Find(path));
  }
  // The table's own copy of the path; nullopt when the path has none.
  std::optional<std::string_view> StoredPath(std::string_view path) const {
    const Entry* entry = FindEntry(path);
    if (entry == nullptr) return std::nullopt;
    return entry->path;
  }
  bool Contains(std::string_view path) const { return FindEntry(path) != nullptr; }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  static constexpr uint32_t kFree = UINT32_MAX;
  static constexpr size_t kFirstSlots = 64;

  static size_t Hash(std::string_view path) { return std::hash<std::string_view>{}(path); }

  // The slot holding the path's position, or the free slot where it would go.
  size_t Slot(std::string_view path) const {
    const size_t mask = slots_.size() - 1;
    for (size_t slot = Hash(path) & mask;; slot = (slot + 1) & mask) {
      const uint32_t at = slots_[slot];
      if (at == kFree || entries_[at].path == path) return slot;
    }
  }
  const Entry* FindEntry(std::string_view path) const {
    if (slots_.empty()) return nullptr;
    const uint32_t at = slots_[Slot(path)];
    return at == kFree ? nullptr : &entries_[at];
  }
  void Grow() {
    std::vector<uint32_t> old = std::move(slots_);
    slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, kFree);
    const size_t mask = slots_.size() - 1;
    for (const uint32_t at : old) {
      if (at == kFree) continue;
      size_t slot = Hash(entries_[at].path) & mask;
      while (slots_[slot] != kFree) slot = (slot + 1) & mask;
      slots_[slot] = at;
    }
  }

  std::deque<Entry> entries_;
  std::vector<uint32_t> slots_;  // positions in entries_, kFree when empty; a power of two long
  PathBlocks blocks_;
};

}  // namespace zarn
