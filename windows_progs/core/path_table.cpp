#include "core/path_table.h"

#include <algorithm>
#include <cstring>

namespace zarn {
namespace {
constexpr size_t kBlockBytes = 256 * 1024;
}  // namespace

std::string_view PathBlocks::Store(std::string_view path) {
  if (path.empty()) return std::string_view();
  if (path.size() > kBlockBytes / 4) {
    auto own = std::make_unique<char[]>(path.size());
    std::memcpy(own.get(), path.data(), path.size());
    const std::string_view stored(own.get(), path.size());
    blocks_.insert(blocks_.begin(), std::move(own));  // the block being filled stays last
    return stored;
  }
  if (blocks_.empty() || used_ + path.size() > kBlockBytes) {
    blocks_.push_back(std::make_unique<char[]>(kBlockBytes));
    used_ = 0;
  }
  char* at = blocks_.back().get() + used_;
  std::memcpy(at, path.data(), path.size());
  used_ += path.size();
  return std::string_view(at, path.size());
}

}  // namespace zarn
