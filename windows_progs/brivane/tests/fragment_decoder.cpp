/*
 * Test helpers that rebuild content from nine of twelve dispersal fragments, taken from fragment
 * files or from the in-memory fragments of a PreparedFile, and that decipher Blowfish ECB content.
 * Decoding inverts the 9 x 9 rows of the dispersal matrix that belong to the kept fragments, in a
 * field whose addition is XOR. It then multiplies that inverse by the next slice of each fragment
 * for each 4608-byte block. Failures are reported as gtest expectations, and the helper returns an
 * empty result.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "fragment_decoder.h"

#include "platform/windows_path.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>

#include "core/erasure_coder.h"

namespace zarn::testing {
namespace {

constexpr int kN = 9;
constexpr int kTotalPieces = 12;
constexpr size_t kBlock = 4608;

int Mul(int a, int b) {
  // Zero is handled apart and gives zero; other operands are mapped through B_TO_J, the results
  // are added, and the sum is mapped back through J_TO_B.
  if (a == 0 || b == 0) return 0;
  return static_cast<int>(J_TO_B[B_TO_J[a] + B_TO_J[b]]);
}

std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file reads as empty, which DecodePieces then reports as a short fragment.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The inverse of the 9 x 9 matrix of the kept dispersal rows.
std::array<std::array<int, kN>, kN> InverseOfKeptRows(const std::vector<int>& kept) {
  // The field tables are set up before the matrix and gf_divide use them.
  gf_modar_setup();
  const std::vector<uint32_t> matrix = make_dispersal_matrix(kTotalPieces, kN);
  std::array<std::array<int, kN>, kN> a{}, inv{};
  for (int i = 0; i < kN; ++i) {
    // Row i takes the row kept[i] of the 12 x 9 matrix, which is stored row-major.
    for (int j = 0; j < kN; ++j) a[i][j] = static_cast<int>(matrix[static_cast<size_t>(kept[static_cast<size_t>(i)] * kN + j)]);
    inv[i][i] = 1;
  }
  // Gauss-Jordan elimination; because addition is XOR, subtraction is also XOR.
  for (int col = 0; col < kN; ++col) {
    int pivot = col;
    while (pivot < kN && a[pivot][col] == 0) ++pivot;
    EXPECT_LT(pivot, kN) << "singular rows";
    // Rows that cannot be inverted fail the expectation above and return a partial result, so the
    // decoded bytes will not match.
    if (pivot == kN) return inv;
    std::swap(a[pivot], a[col]);
    std::swap(inv[pivot], inv[col]);
    // Scales the pivot row so that its pivot becomes 1.
    const int scale = gf_divide(1, a[col][col]);
    for (int j = 0; j < kN; ++j) {
      a[col][j] = Mul(a[col][j], scale);
      inv[col][j] = Mul(inv[col][j], scale);
    }
    for (int i = 0; i < kN; ++i) {
      const int f = a[i][col];
      if (i == col || f == 0) continue;
      for (int j = 0; j < kN; ++j) {
        a[i][j] ^= Mul(f, a[col][j]);
        inv[i][j] ^= Mul(f, inv[col][j]);
      }
    }
  }
  return inv;
}

}  // namespace

namespace {

std::vector<uint8_t> DecodePieces(const std::vector<std::vector<uint8_t>>& pieces,
                                  const std::vector<int>& kept, int64_t total) {
  EXPECT_EQ(kept.size(), static_cast<size_t>(kN));
  if (kept.size() != static_cast<size_t>(kN)) return {};
  const auto inv = InverseOfKeptRows(kept);

  std::vector<uint8_t> content;
  content.reserve(static_cast<size_t>(total));
  size_t offset = 0;  // within each fragment
  for (int64_t done = 0; done < total;) {
    const size_t block = static_cast<size_t>(std::min<int64_t>(kBlock, total - done));
    // Each fragment holds the block size divided by nine, rounded up: 4608 gives 512 bytes, and a
    // 100-byte tail gives 12, of which 108 bytes are decoded and 100 kept.
    const size_t length = (block + kN - 1) / kN;
    for (const auto& p : pieces) {
      EXPECT_GE(p.size(), offset + length) << "short fragment";
      if (p.size() < offset + length) return {};
    }
    // Zero-filled, because every output byte is built by XOR-accumulating products.
    std::vector<uint8_t> data(length * kN, 0);
    for (int d = 0; d < kN; ++d) {
      uint8_t* out = data.data() + static_cast<size_t>(d) * length;
      for (int k = 0; k < kN; ++k) {
        const int f = inv[d][k];
        if (f == 0) continue;
        const uint8_t* in = pieces[static_cast<size_t>(k)].data() + offset;
        // Data piece d is the sum over k of inv[d][k] times the bytes of kept fragment k at the
        // same offset.
        for (size_t b = 0; b < length; ++b) out[b] ^= static_cast<uint8_t>(Mul(f, in[b]));
      }
    }
    // Keeps only block bytes, which drops the zero fill of the last piece.
    content.insert(content.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(block));
    offset += length;
    done += static_cast<int64_t>(block);
  }
  // Every fragment must be used up exactly; any extra bytes fail the expectation.
  for (const auto& p : pieces) EXPECT_EQ(p.size(), offset) << "fragment longer than its content";
  return content;
}

}  // namespace

std::vector<uint8_t> DecodeFragments(const std::string& posix_base, const std::vector<int>& kept,
                                     int64_t total) {
  std::vector<std::vector<uint8_t>> pieces;
  // Fragment files are named as the base followed by "." and the fragment index.
  for (int index : kept) pieces.push_back(ReadAll(posix_base + "." + std::to_string(index)));
  return DecodePieces(pieces, kept, total);
}

std::vector<uint8_t> DecodePreparedFile(const PreparedFile& file, const std::vector<int>& kept,
                                        int64_t total) {
  if (!file.fragments) {
    // Without in-memory fragments the PreparedFile keeps them as files, so the helper decodes the
    // files under its POSIX path.
    return DecodeFragments(platform::ToPosixPath(file.temp_base).value_or(""), kept, total);
  }
  std::vector<std::vector<uint8_t>> pieces;
  for (int index : kept) {
    const std::string& bytes = (*file.fragments)[static_cast<size_t>(index)];
    pieces.emplace_back(bytes.begin(), bytes.end());
  }
  return DecodePieces(pieces, kept, total);
}

std::vector<uint8_t> DecipherContent(const BF_KEY& key, const std::vector<uint8_t>& content,
                                     bool strip_padding) {
  EXPECT_EQ(content.size() % 8, 0u);
  std::vector<uint8_t> plain(content.size());
  // Deciphers each 8-byte block on its own; ECB does not chain one block to the next.
  for (size_t i = 0; i + 8 <= content.size(); i += 8) {
    BF_ecb_encrypt(content.data() + i, plain.data() + i, &key, BF_DECRYPT);
  }
  if (strip_padding) {
    EXPECT_FALSE(plain.empty());
    if (plain.empty()) return plain;
    // The last byte gives the pad length, 1 to 8, and every pad byte must equal it; a 4096-byte
    // file enciphers to 4104 bytes and ends in eight bytes of 8.
    const uint8_t pad = plain.back();
    EXPECT_TRUE(pad >= 1 && pad <= 8) << "pad " << int(pad);
    if (pad < 1 || pad > 8 || pad > plain.size()) return {};
    for (size_t i = plain.size() - pad; i < plain.size(); ++i) EXPECT_EQ(plain[i], pad);
    plain.resize(plain.size() - pad);
  }
  return plain;
}

}  // namespace zarn::testing
