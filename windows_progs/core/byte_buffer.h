// A reference-counted growable byte buffer: serialised pipe messages and binary registry values
// travel in it. Copies share the same bytes (a copy is another reference, not a duplicate), so
// a buffer handed on is filled in place. Not thread-safe: one thread uses a buffer at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace zarn {

class ByteBuffer {
 public:
  static constexpr size_t kDefaultCapacity = 1024;
  // Growth beyond the current capacity allocates the needed size plus this much.
  static constexpr size_t kGrowthSlack = 1024;

  explicit ByteBuffer(size_t capacity = kDefaultCapacity);

  uint8_t* data() { return block_->bytes.data(); }
  const uint8_t* data() const { return block_->bytes.data(); }
  // Bytes allocated.
  size_t capacity() const { return block_->bytes.size(); }
  // Bytes in use (0 for a new buffer).
  size_t size() const { return block_->used; }
  // Number of ByteBuffer objects sharing these bytes.
  long use_count() const { return block_.use_count(); }

  // Makes room for needed bytes; existing content is kept. When needed exceeds the capacity,
  // the capacity becomes needed + kGrowthSlack.
  void Reserve(size_t needed);
  // Sets the used size, growing as Reserve does.
  void SetSize(size_t size);
  // Appends bytes after the used size.
  void Append(const void* bytes, size_t count);

 private:
  struct Block {
    std::vector<uint8_t> bytes;
    size_t used = 0;
  };
  std::shared_ptr<Block> block_;
};

}  // namespace zarn
