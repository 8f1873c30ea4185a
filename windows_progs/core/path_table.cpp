/*
 * Bump-allocates path copies into blocks kept for the PathBlocks' lifetime; GiveBack can only undo
 * the latest store in the current block.
 */
#include "core/path_table.h"

#include <cstring>

namespace zarn {

std::string_view PathBlocks::Store(std::string_view path) {
  // With the default 256 KiB block, paths over 64 KiB get their own block.
  if (path.size() > block_size_ / 4) {
    // Out of line; the current block keeps filling.
    blocks_.push_back(std::make_unique<char[]>(path.size()));
    std::memcpy(blocks_.back().get(), path.data(), path.size());
    return {blocks_.back().get(), path.size()};
  }
  // The old block's unused tail stays unused.
  if (current_ == nullptr || block_size_ - used_ < path.size()) {
    blocks_.push_back(std::make_unique<char[]>(block_size_));
    current_ = blocks_.back().get();
    used_ = 0;
  }
  char* stored = current_ + used_;
  std::memcpy(stored, path.data(), path.size());
  used_ += path.size();
  return {stored, path.size()};
}

void PathBlocks::GiveBack(std::string_view stored) {
  if (current_ != nullptr && stored.data() + stored.size() == current_ + used_) {
    used_ -= stored.size();
  }
}

}  // namespace zarn
