/*
 * Keeps a node's children in one vector of owning pointers in the order they were added. Once
 * there are more than kIndexedFrom children, it also keeps a power-of-two, linear-probing table
 * from name hashes to vector positions. Position is the one lookup that Find, Insert and Erase
 * share. Insert grows the table so it stays at most half full, and Erase rebuilds it because the
 * positions after the removed child shift down.
 */
#include "core/folder_node_map.h"

#include <functional>
#include <utility>

#include "core/folder_tree.h"

namespace zarn {
namespace {

uint64_t NameHash(std::string_view name) { return std::hash<std::string_view>()(name); }

// The high 32 bits of the hash sit beside the position in each slot, so most colliding slots are
// passed over without comparing names.
uint64_t Tag(uint64_t hash) { return hash >> 32; }

}  // namespace

FolderNodeMap::FolderNodeMap() = default;
FolderNodeMap::~FolderNodeMap() = default;
FolderNodeMap::FolderNodeMap(FolderNodeMap&& other) noexcept = default;
FolderNodeMap& FolderNodeMap::operator=(FolderNodeMap&& other) noexcept = default;

size_t FolderNodeMap::Position(std::string_view name) const {
  if (!slots_) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i]->name() == name) return i;
    }
    return kNotFound;
  }
  const uint64_t hash = NameHash(name);
  // The probe ends because the table is at most half full, so a free slot is always reached when
  // the name is absent.
  for (size_t slot = hash & slot_mask_;; slot = (slot + 1) & slot_mask_) {
    const uint64_t entry = slots_[slot];
    if (entry == 0) return kNotFound;
    if (entry >> 32 != Tag(hash)) continue;
    // The low 32 bits hold position + 1 so that 0 can mean a free slot; a stored 1 is position 0.
    const size_t position = static_cast<uint32_t>(entry) - 1;
    if (entries_[position]->name() == name) return position;
  }
}

FolderNode* FolderNodeMap::Find(std::string_view name) const {
  const size_t position = Position(name);
  return position == kNotFound ? nullptr : entries_[position].get();
}

FolderNode& FolderNodeMap::Insert(std::unique_ptr<FolderNode> node) {
  const size_t existing = Position(node->name());
  if (existing != kNotFound) {
    // The name is equal, so its hash, and therefore its slot entry, stays valid.
    entries_[existing] = std::move(node);  // same name, same slot
    return *entries_[existing];
  }
  entries_.push_back(std::move(node));
  // With 16 children there is no table. The 17th child calls Reindex(64), mask 63. The table
  // doubles to 128 when the 33rd child makes 2 × 33 > 64. At 16 or fewer, Reindex only drops the
  // table.
  if (!slots_ || 2 * entries_.size() > slot_mask_ + 1) {
    Reindex(slots_ ? 2 * (slot_mask_ + 1) : 4 * kIndexedFrom);
  } else {
    IndexEntry(entries_.size() - 1);
  }
  return *entries_.back();
}

bool FolderNodeMap::Erase(std::string_view name) {
  const size_t position = Position(name);
  if (position == kNotFound) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(position));
  // The positions behind it moved: index them afresh (removal is rare).
  if (slots_) Reindex(slot_mask_ + 1);
  return true;
}

void FolderNodeMap::Clear() {
  // Swapping with a temporary frees the vector's capacity too, which clear() would keep.
  Entries().swap(entries_);
  slots_.reset();
  slot_mask_ = 0;
}

void FolderNodeMap::Reindex(size_t slots) {
  if (entries_.size() <= kIndexedFrom) {
    slots_.reset();
    slot_mask_ = 0;
    return;
  }
  // make_unique of an array value-initializes it to zeros.
  slots_ = std::make_unique<uint64_t[]>(slots);  // zeroed: every slot free
  slot_mask_ = slots - 1;
  for (size_t i = 0; i < entries_.size(); ++i) IndexEntry(i);
}

void FolderNodeMap::IndexEntry(size_t position) {
  const uint64_t hash = NameHash(entries_[position]->name());
  size_t slot = hash & slot_mask_;
  while (slots_[slot] != 0) slot = (slot + 1) & slot_mask_;
  slots_[slot] = Tag(hash) << 32 | (position + 1);
}

}  // namespace zarn
