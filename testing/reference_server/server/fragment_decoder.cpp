/*
 * Builds the GF(2^8) tables and the 12 x 9 systematic dispersal matrix once, on first use, and
 * rebuilds contents from nine fragments. DecodeFragments takes the nine lowest indices.
 * FragmentDecoder::Init inverts their 9 x 9 submatrix and packs, for each fragment used, the
 * products needed for the missing data pieces. Decode then walks the fragments 512 bytes at a
 * time, copying the data pieces that are present and rebuilding the others. Tables and matrix are
 * function-local statics, initialised once even under concurrent first calls.
 */
#include "server/fragment_decoder.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "server/large_buffer.h"

namespace zarn::refserver {
namespace {

// exp is doubled to 512 entries, so exp[log a + log b] needs no reduction mod 255 (sums reach at
// most 508). log[0] is -1 because zero has no logarithm, so every user tests for zero first.
struct Tables {
  uint8_t exp[512];
  int log[256];
  uint8_t product[256][256];  // product[a][b] = a * b, for the decode's inner loop
  Tables() {
    int b = 1;
    for (int j = 0; j < 255; ++j) {
      exp[j] = static_cast<uint8_t>(b);
      log[b] = j;
      // Multiplies by 2 and reduces by the field polynomial whenever bit 8 becomes set.
      b <<= 1;
      if (b & 0x100) b ^= 0x11D;
    }
    for (int j = 255; j < 512; ++j) exp[j] = exp[j - 255];
    log[0] = -1;
    for (int x = 0; x < 256; ++x) {
      for (int y = 0; y < 256; ++y) product[x][y] = x == 0 || y == 0 ? 0 : exp[log[x] + log[y]];
    }
  }
};

const Tables& T() {
  static const Tables tables;
  return tables;
}

// Repeated multiplication; exponent 0 gives 1 even for base 0, so row 0 of the Vandermonde matrix
// is 1, 0, ..., 0.
uint8_t Power(uint8_t base, int exponent) {
  uint8_t result = 1;
  for (int i = 0; i < exponent; ++i) result = gf::Multiply(result, base);
  return result;
}

DispersalMatrix BuildMatrix() {
  DispersalMatrix v{};
  for (int i = 0; i < kFragmentCount; ++i) {
    for (int j = 0; j < kDataPieces; ++j) v[i][j] = Power(static_cast<uint8_t>(i), j);
  }
  // Column operations keep every 9-row subset invertible while turning the top into identity.
  for (int r = 0; r < kDataPieces; ++r) {
    int l = r;
    while (v[l][r] == 0) ++l;
    if (l != r) std::swap(v[l], v[r]);
    uint8_t p = v[r][r];
    if (p != 1) {
      uint8_t inverse = gf::Divide(1, p);
      // Column operations act on all twelve rows alike, which is what keeps the code's nine-row
      // subsets invertible.
      for (auto& row : v) row[r] = gf::Multiply(row[r], inverse);
    }
    for (int i = 0; i < kDataPieces; ++i) {
      uint8_t u = v[r][i];
      if (i == r || u == 0) continue;
      // Subtracts u times column r from column i so that row r keeps only its pivot; after the
      // last pivot, rows 0..8 are the identity.
      for (auto& row : v) row[i] ^= gf::Multiply(u, row[r]);
    }
  }
  return v;
}

// Inverts a 9x9 matrix by Gauss-Jordan elimination; false when singular.
bool Invert(std::vector<std::vector<uint8_t>>& a, std::vector<std::vector<uint8_t>>& inv) {
  // `a` is reduced to the identity in place, and `inv` starts as the identity and undergoes the
  // same row operations.
  const int n = static_cast<int>(a.size());
  inv.assign(n, std::vector<uint8_t>(n, 0));
  for (int i = 0; i < n; ++i) inv[i][i] = 1;
  for (int c = 0; c < n; ++c) {
    int p = c;
    while (p < n && a[p][c] == 0) ++p;
    // No nonzero pivot at or below row c means the matrix is singular.
    if (p == n) return false;
    std::swap(a[p], a[c]);
    std::swap(inv[p], inv[c]);
    uint8_t scale = gf::Divide(1, a[c][c]);
    for (int j = 0; j < n; ++j) {
      a[c][j] = gf::Multiply(a[c][j], scale);
      inv[c][j] = gf::Multiply(inv[c][j], scale);
    }
    for (int r = 0; r < n; ++r) {
      uint8_t f = a[r][c];
      if (r == c || f == 0) continue;
      for (int j = 0; j < n; ++j) {
        a[r][j] ^= gf::Multiply(f, a[c][j]);
        inv[r][j] ^= gf::Multiply(f, inv[c][j]);
      }
    }
  }
  return true;
}

}  // namespace

namespace gf {
uint8_t Multiply(uint8_t a, uint8_t b) {
  if (a == 0 || b == 0) return 0;
  // Adds logarithms: 2 * 2 gives exp[1 + 1] = 4.
  return T().exp[T().log[a] + T().log[b]];
}
uint8_t Divide(uint8_t a, uint8_t b) {
  if (a == 0) return 0;
  // The +255 keeps the index non-negative; the doubled table absorbs the wrap. For example, 4 / 2
  // gives exp[2 - 1 + 255] = exp[256] = exp[1] = 2.
  return T().exp[T().log[a] - T().log[b] + 255];
}
}  // namespace gf

const DispersalMatrix& GetDispersalMatrix() {
  static const DispersalMatrix matrix = BuildMatrix();
  return matrix;
}

// Each full 4608-byte block gives 512 bytes, and a partial block gives ceil(rest / 9). For
// example, 10000 bytes give 2 blocks plus 784 bytes, so 1024 + 88 = 1112.
int64_t FragmentSizeFor(int64_t content_size) {
  int64_t full = content_size / kEncoderBlock;
  int64_t rest = content_size % kEncoderBlock;
  return full * kFullPiece + (rest + kDataPieces - 1) / kDataPieces;
}

bool FragmentDecoder::Init(const std::vector<int>& rows) {
  if (rows.size() != kDataPieces) return false;
  std::vector<std::vector<uint8_t>> sub(kDataPieces), inverse;
  for (int i = 0; i < kDataPieces; ++i) {
    // The <= check rejects both duplicate and unordered indices.
    if (rows[i] < 0 || rows[i] >= kFragmentCount || (i > 0 && rows[i] <= rows[i - 1])) return false;
    sub[i].assign(GetDispersalMatrix()[rows[i]].begin(), GetDispersalMatrix()[rows[i]].end());
  }
  if (!Invert(sub, inverse)) return false;
  // The code is systematic: a present data fragment's row of the inverse selects just that
  // fragment, so its pieces are plain copies; with fragments 0..8 the rebuild is an interleave.
  rebuilt_count_ = 0;
  // Clears the product words so that Init may be called again on the same decoder.
  for (auto& products : products_) std::fill(std::begin(products), std::end(products), 0u);
  for (int d = 0; d < kDataPieces; ++d) {
    copy_from_[d] = -1;
    for (int j = 0; j < kDataPieces; ++j) {
      if (rows[j] == d) copy_from_[d] = j;
    }
    if (copy_from_[d] >= 0) continue;
    // Nine distinct rows out of twelve include at least six of 0..8, so at most three pieces are
    // rebuilt, one in each of byte lanes 0, 8 and 16.
    const int shift = 8 * rebuilt_count_;
    rebuilt_[rebuilt_count_++] = d;
    for (int j = 0; j < kDataPieces; ++j) {
      const uint8_t* row = T().product[inverse[d][j]];
      // Lane q of products_[j][x] is x times inverse[d][j] for the q-th rebuilt piece d.
      for (int x = 0; x < 256; ++x) products_[j][x] |= static_cast<uint32_t>(row[x]) << shift;
    }
  }
  return true;
}

void FragmentDecoder::Decode(const uint8_t* const pieces[kDataPieces], int64_t span,
                             uint8_t* out) const {
  for (int64_t offset = 0; offset < span; offset += kFullPiece) {
    const int64_t piece = std::min<int64_t>(kFullPiece, span - offset);
    // Each 512-byte stretch, or a shorter final one, is one block's piece, so the block starts at
    // offset * 9 and piece d sits at d * piece.
    uint8_t* block = out + offset * kDataPieces;
    for (int d = 0; d < kDataPieces; ++d) {
      if (copy_from_[d] >= 0) {
        std::memcpy(block + d * piece, pieces[copy_from_[d]] + offset, static_cast<size_t>(piece));
      }
    }
    if (rebuilt_count_ == 0) continue;
    const uint8_t* source[kDataPieces];
    for (int j = 0; j < kDataPieces; ++j) source[j] = pieces[j] + offset;
    uint8_t* target[kCodedPieces];
    for (int q = 0; q < rebuilt_count_; ++q) target[q] = block + rebuilt_[q] * piece;
    for (int64_t k = 0; k < piece; ++k) {
      uint32_t sum = 0;
      // One XOR over nine look-ups forms every rebuilt byte at once, each one in its own lane.
      for (int j = 0; j < kDataPieces; ++j) sum ^= products_[j][source[j][k]];
      for (int q = 0; q < rebuilt_count_; ++q) target[q][k] = static_cast<uint8_t>(sum >> (8 * q));
    }
  }
}

std::optional<std::string> DecodeFragments(const std::map<int, std::string>& fragments,
                                           int64_t content_size) {
  if (content_size < 0) return std::nullopt;
  const int64_t fragment_size = FragmentSizeFor(content_size);
  std::vector<int> rows;
  const uint8_t* pieces[kDataPieces];
  // The map iterates by ascending key, so rows come out ascending; every fragment is
  // length-checked, even those beyond nine.
  for (const auto& [index, bytes] : fragments) {
    if (index < 0 || index >= kFragmentCount) return std::nullopt;
    if (static_cast<int64_t>(bytes.size()) != fragment_size) return std::nullopt;
    if (rows.size() < kDataPieces) {
      pieces[rows.size()] = reinterpret_cast<const uint8_t*>(bytes.data());
      rows.push_back(index);
    }
  }
  FragmentDecoder decoder;
  // Fewer than nine fragments make Init fail.
  if (!decoder.Init(rows)) return std::nullopt;
  std::string content;
  ReserveLarge(content, static_cast<size_t>(fragment_size * kDataPieces));
  // The padded length is at least content_size: for 10000 bytes it is 1112 * 9 = 10008, and the
  // trailing 8 bytes are dropped afterwards.
  content.resize(static_cast<size_t>(fragment_size * kDataPieces));
  decoder.Decode(pieces, fragment_size, reinterpret_cast<uint8_t*>(content.data()));
  content.resize(static_cast<size_t>(content_size));
  return content;
}

}  // namespace zarn::refserver
