/*
 * Opens a reader by choosing the fragments to decode and checking that each has the fragment size
 * the stored size gives, then serves reads by fetching only the stretch of each fragment that
 * covers the requested encoder blocks and decoding it into reused buffers. HasDigest streams the
 * whole content through Read in kMaxRead steps.
 */
#include "server/content_reader.h"

#include <algorithm>

#include "server/digest.h"

namespace zarn::refserver {

std::optional<ContentReader> ContentReader::Open(StoredContent content, int64_t stored_size,
                                                 std::vector<int> rows) {
  if (stored_size < 0) stored_size = content.stored_size();
  if (stored_size < 0) return std::nullopt;
  if (rows.empty()) {
    rows = content.Present();
    // Only the lowest nine present fragments are used when none are named.
    if (rows.size() > static_cast<size_t>(kDataPieces)) rows.resize(kDataPieces);
  }
  ContentReader reader(std::move(content), stored_size, std::move(rows));
  reader.fragment_size_ = FragmentSizeFor(stored_size);
  for (int row : reader.rows_) {
    if (reader.content_.FragmentLength(row) != reader.fragment_size_) return std::nullopt;
  }
  if (!reader.decoder_.Init(reader.rows_)) return std::nullopt;
  return reader;
}

const uint8_t* ContentReader::Read(int64_t offset, int64_t length) {
  if (offset < 0 || length < 0 || length > kMaxRead || offset > size_ || length > size_ - offset) {
    return nullptr;
  }
  static const uint8_t kNothing = 0;
  // A non-null pointer, so an empty read is told apart from a failure.
  if (length == 0) return &kNothing;
  // Byte b of the content lies in encoder block b / 4608, whose pieces are at b / 4608 * 512
  // in every fragment (the last block's pieces are shorter).
  const int64_t first_block = offset / kEncoderBlock;
  const int64_t end_block = (offset + length + kEncoderBlock - 1) / kEncoderBlock;
  const int64_t begin = first_block * kFullPiece;
  // Example with the 4608-byte blocks and 512-byte pieces above: offset 5000 and length 10000 give
  // blocks 1 up to 4 (end excluded), so bytes 512 to 2048 of each fragment, a span of 1536, and
  // the result starts 392 bytes into the decoded blocks.
  const int64_t span = std::min(end_block * kFullPiece, fragment_size_) - begin;
  pieces_.resize(static_cast<size_t>(span * kDataPieces));
  decoded_.resize(static_cast<size_t>(span * kDataPieces));
  const uint8_t* rows[kDataPieces];
  for (int j = 0; j < kDataPieces; ++j) rows[j] = pieces_.data() + j * span;
  // A content whose nine fragments lie one after another is read whole in one go.
  if (span != fragment_size_ || !content_.ReadAdjacent(rows_, pieces_.data())) {
    for (int j = 0; j < kDataPieces; ++j) {
      if (!content_.Read(rows_[static_cast<size_t>(j)], begin, pieces_.data() + j * span,
                         static_cast<size_t>(span))) {
        return nullptr;
      }
    }
  }
  decoder_.Decode(rows, span, decoded_.data());
  return decoded_.data() + (offset - first_block * kEncoderBlock);
}

bool ContentReader::HasDigest(const std::string& digest) {
  Sha0 sha;
  for (int64_t offset = 0; offset < size_; offset += kMaxRead) {
    const int64_t length = std::min(kMaxRead, size_ - offset);
    const uint8_t* bytes = Read(offset, length);
    if (bytes == nullptr) return false;
    sha.Update(bytes, static_cast<size_t>(length));
  }
  return sha.FinishHex() == digest;
}

}  // namespace zarn::refserver
