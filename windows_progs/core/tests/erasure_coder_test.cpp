/*
 * Tests the erasure coder that splits each block into 9 data pieces and adds 3 coded ones over
 * GF(256). ReferenceCoder is a slow independent build of the log tables, the systematic dispersal
 * matrix and the encoding. Every available coder kernel must match it byte for byte for every
 * block length. Decode solves the kept rows with the reference arithmetic to show that any 9 of 12
 * pieces rebuild a block. Death tests check that broken preconditions end the process with a
 * message.
 */
#include "core/erasure_coder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace zarn {
namespace {

constexpr int kN = 9;
constexpr int kM = 3;
// 4608 / 9 gives 512-byte pieces for a full block.
constexpr size_t kBlock = 4608;

// The coder as first written: log/antilog tables, a Vandermonde matrix brought to systematic
// form by column operations, and coded rows made by rescaling per-column scratch buffers.
// Deliberately slow and separate from the library, which must agree with it byte for byte.
class ReferenceCoder {
 public:
  ReferenceCoder() {
    // 255 stands for the log of zero, which does not exist. The antilog table holds three periods
    // of 255, so log sums (0..508) and differences (-254..254) index it after the +255 offset with
    // no modulo.
    b_to_j_.assign(256, 255);
    j_to_b_.assign(765, 0);
    int b = 1;
    for (int j = 0; j < 255; ++j) {
      b_to_j_[static_cast<size_t>(b)] = j;
      j_to_b_[static_cast<size_t>(j)] = b;
      // Multiplies by 2 modulo 0x11D. For b = 0x80: (0x100 ^ 0x11D) & 0xFF = 0x1D, the value
      // FieldOperations expects at J_TO_B[8].
      b = (b & 0x80) ? ((b << 1) ^ 0x11D) & 0xFF : b << 1;
    }
    for (int j = 0; j < 255; ++j) j_to_b_[static_cast<size_t>(255 + j)] =
        j_to_b_[static_cast<size_t>(510 + j)] = j_to_b_[static_cast<size_t>(j)];
    BuildMatrix();
  }

  int Mul(int a, int b) const {
    if (a == 0 || b == 0) return 0;
    return Antilog(Log(a) + Log(b));
  }
  int Div(int a, int b) const {
    // -1 marks division by zero, the same result gf_divide gives.
    if (b == 0) return -1;
    if (a == 0) return 0;
    return Antilog(Log(a) - Log(b));
  }
  int Coefficient(int row, int col) const { return matrix_[static_cast<size_t>(row * kN + col)]; }

  std::vector<std::vector<uint8_t>> Encode(const std::vector<uint8_t>& data) const {
    // The piece length is the ceiling of size / 9. Data is cut into consecutive chunks with a
    // zero-padded tail, so 10 bytes give pieces of 2, with pieces 5 to 8 all zero.
    const size_t length = (data.size() + kN - 1) / kN;
    std::vector<std::vector<uint8_t>> pieces(kN + kM, std::vector<uint8_t>(length, 0));
    std::vector<std::vector<uint8_t>> scratch(kN);
    int factor[kN];
    for (int d = 0; d < kN; ++d) {
      for (size_t i = 0; i < length; ++i) {
        size_t at = static_cast<size_t>(d) * length + i;
        if (at < data.size()) pieces[static_cast<size_t>(d)][i] = data[at];
      }
      scratch[static_cast<size_t>(d)] = pieces[static_cast<size_t>(d)];
      factor[d] = 1;
    }
    // scratch[w] holds data piece w already multiplied by factor[w]. Each coded row rescales it by
    // c / factor[w] instead of starting from the data again. Skipping c == 0 keeps factor nonzero,
    // so Div never divides by zero.
    for (int r = kN; r < kN + kM; ++r) {
      std::vector<uint8_t> work(length, 0);
      for (int w = 0; w < kN; ++w) {
        const int c = Coefficient(r, w);
        if (c == 0) continue;
        const int scale = Div(c, factor[w]);
        for (uint8_t& byte : scratch[static_cast<size_t>(w)])
          byte = static_cast<uint8_t>(Mul(byte, scale));
        factor[w] = c;
        for (size_t i = 0; i < length; ++i) work[i] ^= scratch[static_cast<size_t>(w)][i];
      }
      pieces[static_cast<size_t>(r)] = work;
    }
    return pieces;
  }

 private:
  int Log(int b) const { return b_to_j_[static_cast<size_t>(b)]; }
  int Antilog(int j) const { return j_to_b_[static_cast<size_t>(j + 255)]; }

  // Rows start as Vandermonde powers i^j for i = 0..11, so row 0 is 1 followed by zeros. Column
  // operations then turn the top 9 rows into the identity while keeping any 9 rows independent.
  void BuildMatrix() {
    const int rows = kN + kM;
    matrix_.assign(static_cast<size_t>(rows * kN), 0);
    auto at = [&](int r, int c) -> int& { return matrix_[static_cast<size_t>(r * kN + c)]; };
    for (int i = 0; i < rows; ++i) {
      int power = 1;
      for (int j = 0; j < kN; ++j) {
        at(i, j) = power;
        power = Mul(power, i);
      }
    }
    for (int r = 0; r < kN; ++r) {
      int l = r;
      while (at(l, r) == 0) ++l;
      if (l != r)
        for (int c = 0; c < kN; ++c) std::swap(at(l, c), at(r, c));
      const int p = at(r, r);
      // Column r is scaled over all rows so its pivot becomes 1.
      if (p != 1) {
        const int inverse = Div(1, p);
        for (int k = 0; k < rows; ++k) at(k, r) = Mul(inverse, at(k, r));
      }
      for (int i = 0; i < kN; ++i) {
        const int u = at(r, i);
        if (i == r || u == 0) continue;
        // Adding u times column r to column i, in every row, clears row r's entry in column i.
        for (int k = 0; k < rows; ++k) at(k, i) ^= Mul(u, at(k, r));
      }
    }
  }

  std::vector<int> b_to_j_;
  std::vector<int> j_to_b_;
  std::vector<int> matrix_;
};

const ReferenceCoder& Reference() {
  // Built on first use and shared, so the tables and matrix are computed once per test process.
  static const ReferenceCoder coder;
  return coder;
}

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Rebuilds a block from the nine pieces whose rows are `kept`: solves the 9 x 9 system of the
// kept dispersal rows by Gauss-Jordan elimination. The client never decodes; this proves that
// any nine fragments suffice.
std::vector<uint8_t> Decode(const DispersalPieces& pieces, const std::vector<int>& kept,
                            size_t original_length) {
  const ReferenceCoder& ref = Reference();
  const size_t length = pieces.piece_length();
  int a[kN][kN];
  std::vector<std::vector<uint8_t>> rhs;
  for (int i = 0; i < kN; ++i) {
    for (int j = 0; j < kN; ++j) a[i][j] = ref.Coefficient(kept[static_cast<size_t>(i)], j);
    const uint8_t* p = pieces.piece(kept[static_cast<size_t>(i)]);
    rhs.emplace_back(p, p + length);
  }
  for (int col = 0; col < kN; ++col) {
    int pivot = col;
    while (pivot < kN && a[pivot][col] == 0) ++pivot;
    EXPECT_LT(pivot, kN) << "singular rows";
    // An empty result makes the caller's comparison with the block fail.
    if (pivot == kN) return {};
    std::swap(a[pivot], a[col]);
    std::swap(rhs[static_cast<size_t>(pivot)], rhs[static_cast<size_t>(col)]);
    const int inverse = ref.Div(1, a[col][col]);
    for (int j = 0; j < kN; ++j) a[col][j] = ref.Mul(a[col][j], inverse);
    for (uint8_t& b : rhs[static_cast<size_t>(col)]) b = static_cast<uint8_t>(ref.Mul(b, inverse));
    for (int i = 0; i < kN; ++i) {
      const int f = a[i][col];
      if (i == col || f == 0) continue;
      for (int j = 0; j < kN; ++j) a[i][j] ^= ref.Mul(f, a[col][j]);
      for (size_t k = 0; k < length; ++k)
        rhs[static_cast<size_t>(i)][k] ^=
            static_cast<uint8_t>(ref.Mul(f, rhs[static_cast<size_t>(col)][k]));
    }
  }
  std::vector<uint8_t> block;
  for (const auto& piece : rhs) block.insert(block.end(), piece.begin(), piece.end());
  // Trims the zero padding that was added to the last data pieces.
  block.resize(original_length);
  return block;
}

class KernelRestorer {
 public:
  // Tests that switch the process-wide kernel restore it when they leave scope, so later tests run
  // with the kernel they expect.
  KernelRestorer() : saved_(GetCoderKernel()) {}
  ~KernelRestorer() { SetCoderKernel(saved_); }

 private:
  CoderKernel saved_;
};

TEST(ErasureCoderTest, DispersalMatrixIsSystematicWithTheKnownCodedRows) {
  const std::vector<uint32_t> expected_coded = {
      158, 158, 137, 137, 247, 247, 225, 225, 1,
      160, 183, 160, 183, 33,  55,  33,  55,  1,
      41,  62,  62,  41,  192, 214, 214, 192, 1,
  };
  std::vector<uint32_t> matrix = make_dispersal_matrix(kN + kM, kN);
  ASSERT_EQ(matrix.size(), static_cast<size_t>((kN + kM) * kN));
  // An identity top block means the first 9 pieces are the data itself.
  for (int r = 0; r < kN; ++r)
    for (int c = 0; c < kN; ++c) EXPECT_EQ(matrix[static_cast<size_t>(r * kN + c)], r == c ? 1u : 0u);
  EXPECT_EQ(std::vector<uint32_t>(matrix.begin() + kN * kN, matrix.end()), expected_coded);
  for (int r = kN; r < kN + kM; ++r)
    for (int c = 0; c < kN; ++c)
      EXPECT_EQ(Reference().Coefficient(r, c), static_cast<int>(expected_coded[static_cast<size_t>((r - kN) * kN + c)]));
}

TEST(ErasureCoderTest, FieldOperations) {
  // Fills B_TO_J and J_TO_B before they are read.
  gf_modar_setup();
  EXPECT_EQ(B_TO_J[0], 255u);
  EXPECT_EQ(J_TO_B[0], 1u);
  EXPECT_EQ(J_TO_B[8], 0x1Du);  // 2^8 reduced by the polynomial
  for (int x = 1; x < 256; ++x) {
    EXPECT_EQ(gf_divide(x, x), 1) << x;
    EXPECT_EQ(gf_divide(0, x), 0) << x;
    EXPECT_EQ(gf_divide(x, 0), -1) << x;
    // J_TO_B is indexed from -255 up to 509, one period on each side, so log differences and sums
    // index it directly.
    EXPECT_EQ(J_TO_B[-255 + static_cast<int>(B_TO_J[x])], static_cast<uint32_t>(x));
    EXPECT_EQ(J_TO_B[255 + static_cast<int>(B_TO_J[x])], static_cast<uint32_t>(x));
  }
  for (int a = 0; a < 256; a += 7)
    for (int b = 1; b < 256; b += 5) EXPECT_EQ(gf_divide(a, b), Reference().Div(a, b));

  std::mt19937 rng(1);
  const std::vector<uint8_t> original = RandomBytes(rng, 257);
  // 0 must zero the region, 1 must leave it unchanged, and 2, 0x53 and 255 cover general factors
  // over 257 bytes, which is not a multiple of 4.
  for (int factor : {0, 1, 2, 0x53, 255}) {
    std::vector<uint8_t> region = original;
    gf_multiply_region(region.data(), region.size(), factor);
    for (size_t i = 0; i < region.size(); ++i)
      ASSERT_EQ(region[i], Reference().Mul(original[i], factor)) << factor << " at " << i;
  }

  // Same alignment modulo 4 but starting mid-word and ending mid-word.
  std::vector<uint8_t> a = RandomBytes(rng, 64);
  std::vector<uint8_t> b = RandomBytes(rng, 64);
  std::vector<uint8_t> expected = b;
  for (size_t i = 3; i < 3 + 50; ++i) expected[i] ^= a[i];
  // Both buffers start at offset 3, so they share the same alignment mod 4. The bytes outside
  // 3..52 must stay untouched.
  gf_add_parity(a.data() + 3, b.data() + 3, 50);
  EXPECT_EQ(b, expected);

  const std::vector<uint32_t> v = gf_make_vandermonde(4, 3);
  // Row i is 1, i, i² in the field. Row 3 ends in 5 because 3·3 = (x+1)² = x²+1.
  EXPECT_EQ(v, (std::vector<uint32_t>{1, 0, 0, 1, 1, 1, 1, 2, 4, 1, 3, 5}));
}

TEST(ErasureCoderTest, BlockShapes) {
  DispersalSetupPtr setup = dispersal_setup_new(kN, kM, kBlock);
  std::mt19937 rng(2);

  const std::vector<uint8_t> full = RandomBytes(rng, kBlock);
  DispersalPieces pieces = dispersal_encode(*setup, full.data(), full.size());
  ASSERT_EQ(pieces.count(), 12);
  ASSERT_EQ(pieces.piece_length(), 512u);
  // Comparing 4608 bytes from piece(0) shows that the data pieces lie contiguously in the order of
  // the block.
  EXPECT_EQ(std::memcmp(pieces.piece(0), full.data(), kBlock), 0);

  const std::vector<uint8_t> ten = RandomBytes(rng, 10);
  // 10 bytes give ceil(10 / 9) = 2 per piece. Pieces 0 to 4 hold the data and 5 to 8 are padding.
  dispersal_encode(*setup, ten.data(), ten.size(), pieces);  // reuses the larger storage
  ASSERT_EQ(pieces.piece_length(), 2u);
  for (int d = 0; d < 5; ++d)
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(pieces.piece(d)[i], ten[static_cast<size_t>(d) * 2 + i]);
  for (int d = 5; d < kN; ++d) EXPECT_EQ(pieces.piece(d)[0] | pieces.piece(d)[1], 0) << d;

  // A null pointer with zero length keeps 12 pieces of length 0.
  dispersal_encode(*setup, nullptr, 0, pieces);
  EXPECT_EQ(pieces.count(), 12);
  EXPECT_EQ(pieces.piece_length(), 0u);
}

// Every kernel the processor offers, every block length up to the largest, against the
// reference; the input starts at an odd address to catch alignment assumptions.
TEST(ErasureCoderTest, EveryKernelMatchesReferenceForEveryLength) {
  KernelRestorer restore;
  DispersalSetupPtr setup = dispersal_setup_new(kN, kM, kBlock);
  std::mt19937 rng(3);
  const std::vector<uint8_t> source = RandomBytes(rng, kBlock + 1);
  DispersalPieces pieces;
  for (size_t length = 0; length <= kBlock; ++length) {
    // The input starts at source + 1, an odd address. The reference encodes the same bytes from an
    // aligned copy.
    const std::vector<uint8_t> block(source.begin() + 1, source.begin() + 1 + static_cast<long>(length));
    const std::vector<std::vector<uint8_t>> expected = Reference().Encode(block);
    for (CoderKernel kernel : AvailableCoderKernels()) {
      SetCoderKernel(kernel);
      dispersal_encode(*setup, source.data() + 1, length, pieces);
      ASSERT_EQ(pieces.piece_length(), expected[0].size());
      if (pieces.piece_length() == 0) continue;  // empty pieces may have no storage for memcmp
      for (int p = 0; p < kN + kM; ++p) {
        ASSERT_EQ(std::memcmp(pieces.piece(p), expected[static_cast<size_t>(p)].data(),
                              pieces.piece_length()), 0)
            << "length " << length << " piece " << p << " kernel " << static_cast<int>(kernel);
      }
    }
  }
}

// Other shapes (more than four coded rows, a single data piece): every kernel computes each coded
// piece as the product of its dispersal row with the data pieces.
TEST(ErasureCoderTest, OtherShapesFollowTheirDispersalMatrix) {
  KernelRestorer restore;
  std::mt19937 rng(5);
  struct Shape {
    int n;
    int m;
  } shapes[] = {{4, 6}, {1, 1}, {20, 5}, {9, 0}};
  for (const Shape& shape : shapes) {
    DispersalSetupPtr setup = dispersal_setup_new(shape.n, shape.m, 8192);
    for (size_t length : {size_t{1}, size_t{100}, size_t{1000}, size_t{8192}}) {
      const std::vector<uint8_t> block = RandomBytes(rng, length);
      for (CoderKernel kernel : AvailableCoderKernels()) {
        SetCoderKernel(kernel);
        const DispersalPieces pieces = dispersal_encode(*setup, block.data(), block.size());
        const size_t piece_length = pieces.piece_length();
        ASSERT_EQ(piece_length, (length + static_cast<size_t>(shape.n) - 1) / static_cast<size_t>(shape.n));
        for (int r = shape.n; r < shape.n + shape.m; ++r) {
          for (size_t i = 0; i < piece_length; ++i) {
            int expected = 0;
            // The expected byte is the XOR sum, over the data pieces, of each dispersal
            // coefficient times that piece's byte.
            for (int w = 0; w < shape.n; ++w)
              expected ^= Reference().Mul(
                  static_cast<int>(setup->matrix[static_cast<size_t>(r * shape.n + w)]),
                  pieces.piece(w)[i]);
            ASSERT_EQ(pieces.piece(r)[i], expected)
                << shape.n << "+" << shape.m << " length " << length << " piece " << r
                << " kernel " << static_cast<int>(kernel);
          }
        }
      }
    }
  }
}

// All 220 ways to lose three of the twelve pieces, on a full block and on a short odd one.
TEST(ErasureCoderTest, AnyNinePiecesRebuildTheBlock) {
  DispersalSetupPtr setup = dispersal_setup_new(kN, kM, kBlock);
  std::mt19937 rng(4);
  for (size_t length : {kBlock, size_t{1000}}) {
    const std::vector<uint8_t> block = RandomBytes(rng, length);
    const DispersalPieces pieces = dispersal_encode(*setup, block.data(), block.size());
    int choices = 0;
    // Each x < y < z triple is a distinct set of three dropped pieces, C(12, 3) = 220 in all.
    for (int x = 0; x < 12; ++x) {
      for (int y = x + 1; y < 12; ++y) {
        for (int z = y + 1; z < 12; ++z) {
          std::vector<int> kept;
          for (int i = 0; i < 12; ++i)
            if (i != x && i != y && i != z) kept.push_back(i);
          ASSERT_EQ(Decode(pieces, kept, length), block) << "dropped " << x << y << z;
          ++choices;
        }
      }
    }
    EXPECT_EQ(choices, 220);
  }
}

using ErasureCoderDeathTest = ::testing::Test;

TEST(ErasureCoderDeathTest, BrokenInvariantsEndTheProcess) {
  // The process must exit with code 1 and this message. The parentheses are escaped because the
  // text is matched as a regex.
  EXPECT_EXIT(gf_make_vandermonde(255, 9), ::testing::ExitedWithCode(1),
              "Error: gf_make_vandermonde: rows \\(255\\) >= Modar_nwm1 \\(255\\)");
  uint8_t buffer[8] = {};
  // Pointers one byte apart differ in alignment mod 4, which gf_add_parity refuses.
  EXPECT_EXIT(gf_add_parity(buffer, buffer + 1, 4), ::testing::ExitedWithCode(1),
              "Error: gf_add_parity: to_add and to_modify are not aligned");
}

}  // namespace
}  // namespace zarn
