/*
 * Keeps the bytes in a shared Block, so every copy sees the growth and the used size set through
 * any of them. SetSize can also shrink the used size without freeing capacity.
 */
#include "core/byte_buffer.h"

#include <cstring>

namespace zarn {

ByteBuffer::ByteBuffer(size_t capacity) : block_(std::make_shared<Block>()) {
  block_->bytes.resize(capacity);
}

void ByteBuffer::Reserve(size_t needed) {
  if (needed > block_->bytes.size()) block_->bytes.resize(needed + kGrowthSlack);
}

void ByteBuffer::SetSize(size_t size) {
  Reserve(size);
  block_->used = size;
}

void ByteBuffer::Append(const void* bytes, size_t count) {
  // Returning early on zero keeps memcpy from touching bytes at all.
  if (count == 0) return;
  size_t at = block_->used;
  SetSize(at + count);
  std::memcpy(block_->bytes.data() + at, bytes, count);
}

}  // namespace zarn
