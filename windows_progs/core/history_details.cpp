/*
 * Keeps each run's file records in entries_ in the order they were added, with an open-addressing
 * table slots_ that maps a path to an index into entries_, and copies of the paths in large owned
 * blocks. operator[] finds or inserts a record, first growing the table so it stays at most half
 * full. Find and StoredPath only look up, and give null or nullopt before the first insertion.
 */
#include "core/history_details.h"

#include <cstring>
#include <functional>
#include <utility>

namespace zarn {
namespace {

// Paths longer than a quarter of a block get an allocation of their own, so the unused tail a
// block is left with when a path does not fit stays under that quarter.
constexpr size_t kBlockBytes = 256 * 1024;
// A power of two, and Grow only doubles it, so masking with size - 1 reduces any hash to a slot.
constexpr size_t kFirstSlots = 64;

size_t HashPath(std::string_view path) { return std::hash<std::string_view>{}(path); }

}  // namespace

HistoryDetails::HistoryDetails() = default;
HistoryDetails::~HistoryDetails() = default;
HistoryDetails::HistoryDetails(HistoryDetails&&) noexcept = default;
HistoryDetails& HistoryDetails::operator=(HistoryDetails&&) noexcept = default;

size_t HistoryDetails::Slot(std::string_view path) const {
  const size_t mask = slots_.size() - 1;
  // Linear probing stops at the path's own slot or at the first free one, and the half-full rule
  // means a free slot always exists.
  for (size_t slot = HashPath(path) & mask;; slot = (slot + 1) & mask) {
    const uint32_t at = slots_[slot];
    if (at == kFree || entries_[at].path == path) return slot;
  }
}

void HistoryDetails::Grow() {
  // Only slots_ is rebuilt, at twice the size (64 the first time). The entries and their stored
  // paths stay where they are, so views already handed out remain valid.
  std::vector<uint32_t> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, kFree);
  const size_t mask = slots_.size() - 1;
  for (const uint32_t at : old) {
    if (at == kFree) continue;
    size_t slot = HashPath(entries_[at].path) & mask;
    while (slots_[slot] != kFree) slot = (slot + 1) & mask;
    slots_[slot] = at;
  }
}

std::string_view HistoryDetails::StorePath(std::string_view path) {
  // Empty paths are not copied. An empty view compares equal to any other empty path, so lookup is
  // unaffected.
  if (path.empty()) return std::string_view();
  if (path.size() > kBlockBytes / 4) {
    auto own = std::make_unique<char[]>(path.size());
    std::memcpy(own.get(), path.data(), path.size());
    const std::string_view stored(own.get(), path.size());
    blocks_.insert(blocks_.begin(), std::move(own));  // the block being filled stays last
    return stored;
  }
  // A path that would overrun the current block starts a new one. For example, with 262,100 bytes
  // used, a 100-byte path goes to a fresh block and the old block's last 44 bytes stay unused.
  if (blocks_.empty() || block_used_ + path.size() > kBlockBytes) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    block_used_ = 0;
  }
  char* at = blocks_.back().get() + block_used_;
  std::memcpy(at, path.data(), path.size());
  block_used_ += path.size();
  return std::string_view(at, path.size());
}

HistoryDetail& HistoryDetails::operator[](std::string_view path) {
  // Half full at most, so that a search ends soon.
  if ((entries_.size() + 1) * 2 > slots_.size()) Grow();
  const size_t slot = Slot(path);
  if (slots_[slot] != kFree) return entries_[slots_[slot]].detail;
  // The new index is entries_.size() taken before push_back, which is exactly the position the
  // entry takes.
  slots_[slot] = static_cast<uint32_t>(entries_.size());
  entries_.push_back(Entry{StorePath(path), HistoryDetail()});
  return entries_.back().detail;
}

const HistoryDetail* HistoryDetails::Find(std::string_view path) const {
  if (slots_.empty()) return nullptr;
  const uint32_t at = slots_[Slot(path)];
  return at == kFree ? nullptr : &entries_[at].detail;
}

HistoryDetail* HistoryDetails::Find(std::string_view path) {
  return const_cast<HistoryDetail*>(std::as_const(*this).Find(path));
}

std::optional<std::string_view> HistoryDetails::StoredPath(std::string_view path) const {
  if (slots_.empty()) return std::nullopt;
  const uint32_t at = slots_[Slot(path)];
  if (at == kFree) return std::nullopt;
  return entries_[at].path;
}

}  // namespace zarn
