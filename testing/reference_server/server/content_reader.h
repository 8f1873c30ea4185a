// Reads a stored content's bytes at any offset by decoding just the encoder blocks that hold
// them from nine of its fragments, so that a content of any size is checked and sent in pieces
// of bounded size. Owned by one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/content_file.h"
#include "server/fragment_decoder.h"

namespace zarn::refserver {

class ContentReader {
 public:
  // The most bytes one Read returns: 128 encoder blocks, 64 KiB of each fragment.
  static constexpr int64_t kMaxRead = int64_t{128} * kEncoderBlock;

  // Reads `stored_size` bytes of content (its recorded size when negative) from the fragments
  // `rows` (ascending; the nine lowest present when empty). nullopt when they are not nine
  // present ones of the length the size gives.
  static std::optional<ContentReader> Open(StoredContent content, int64_t stored_size,
                                           std::vector<int> rows = {});

  ContentReader(ContentReader&&) = default;
  ContentReader& operator=(ContentReader&&) = default;

  int64_t size() const { return size_; }
  // The `length` bytes from `offset`, valid until the next call; nullptr when the range lies
  // beyond the content, is longer than kMaxRead, or the fragments cannot be read.
  const uint8_t* Read(int64_t offset, int64_t length);
  // Reads the whole content in order: true when its SHA-0 digest is `digest`.
  bool HasDigest(const std::string& digest);

 private:
  ContentReader(StoredContent content, int64_t size, std::vector<int> rows)
      : content_(std::move(content)), size_(size), rows_(std::move(rows)) {}

  StoredContent content_;
  int64_t size_ = 0;
  int64_t fragment_size_ = 0;
  std::vector<int> rows_;
  FragmentDecoder decoder_;
  std::vector<uint8_t> pieces_;   // the rows' stretches read, one after another
  std::vector<uint8_t> decoded_;  // the encoder blocks they decode to
};

}  // namespace zarn::refserver
