// The server's side of the 9-of-12 dispersal code over GF(2^8) (polynomial 0x11D): a stored
// content is twelve fragments, each the concatenation of one piece per block of at most 4608
// input bytes; any nine fragments rebuild the content. Any thread (tables are immutable).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zarn::refserver {

constexpr int kDataPieces = 9;
constexpr int kCodedPieces = 3;
constexpr int kFragmentCount = kDataPieces + kCodedPieces;
constexpr int kEncoderBlock = 4608;
constexpr int kFullPiece = kEncoderBlock / kDataPieces;  // 512

namespace gf {
uint8_t Multiply(uint8_t a, uint8_t b);
uint8_t Divide(uint8_t a, uint8_t b);  // b != 0
}  // namespace gf

// Row r of the 12 x 9 systematic dispersal matrix (rows 0..8 are the identity).
using DispersalMatrix = std::array<std::array<uint8_t, kDataPieces>, kFragmentCount>;
const DispersalMatrix& GetDispersalMatrix();

// Length a fragment must have for a content of `content_size` bytes.
int64_t FragmentSizeFor(int64_t content_size);

// Rebuilds contents from a fixed choice of nine fragments, a stretch at a time, so that a caller
// may read fragments in pieces rather than whole.
class FragmentDecoder {
 public:
  // `rows`: the nine fragment indices used, ascending. False when they are not nine valid ones.
  bool Init(const std::vector<int>& rows);
  // Decodes `span` bytes taken at the same offset of each fragment (`pieces` in the order of
  // `rows`) into span * 9 bytes of padded content. The offset must be a multiple of 512.
  void Decode(const uint8_t* const pieces[kDataPieces], int64_t span, uint8_t* out) const;

 private:
  // The fragment an output piece is a plain copy of (a data fragment present), or -1.
  int copy_from_[kDataPieces] = {};
  // The output pieces rebuilt through the inverse (at most three, one per coded fragment used),
  // and per fragment used, 256 words: a byte's products with those pieces' coefficients, one
  // byte per piece, so that one look-up per fragment byte serves all of them.
  int rebuilt_[kCodedPieces] = {};
  int rebuilt_count_ = 0;
  uint32_t products_[kDataPieces][256] = {};
};

// Rebuilds `content_size` bytes from at least nine fragments (index -> bytes). Uses the nine
// lowest indices present. nullopt when fewer than nine are given or a fragment has the wrong
// length.
std::optional<std::string> DecodeFragments(const std::map<int, std::string>& fragments,
                                           int64_t content_size);

}  // namespace zarn::refserver
