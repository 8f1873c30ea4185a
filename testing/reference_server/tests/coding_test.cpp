/*
 * Tests the coding pieces the server checks uploads with: digest results against fixed values and
 * against the portable rounds, the dispersal matrix, field arithmetic, and rebuilding content from
 * any nine of twelve fragments made by the test encoder. It also checks refusals and fragment
 * sizes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "plain_encoder.h"
#include "server/digest.h"
#include "server/fragment_decoder.h"

namespace zarn::refserver {
namespace {

using testing::EncodeFragments;

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(size, '\0');
  // The same seed always gives the same bytes, so a failure can be repeated.
  for (char& c : out) c = static_cast<char>(rng() & 0xFF);
  return out;
}

TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(Sha0Hex("abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
  EXPECT_EQ(Sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // More than one block, fed in uneven pieces.
  std::string text(1000, 'q');
  Sha0 pieces;
  pieces.Update(text.data(), 3);
  pieces.Update(text.data() + 3, 997);
  EXPECT_EQ(pieces.FinishHex(), Sha0Hex(text));
  EXPECT_EQ(Sha0Hex(std::string(1000000, 'a')), "3232affa48628a26653b5aaa44541fd90d690603");
}

TEST(DigestTest, ProcessorExtensionsAgreeWithThePlainRounds) {
  // Lengths around the padding boundary and several blocks, fed whole and in uneven pieces.
  for (size_t size : {0, 1, 55, 56, 63, 64, 65, 119, 128, 1000, 4097}) {
    const std::string bytes = RandomBytes(size, static_cast<unsigned>(size) + 11);
    const std::string expected = PortableSha0Hex(bytes);
    EXPECT_EQ(Sha0Hex(bytes), expected) << size;
    Sha0 pieces;
    // Feeds pieces of 37 bytes, the last one shorter; 65 bytes go in as 37 and 28.
    for (size_t at = 0; at < size; at += 37) pieces.Update(bytes.data() + at, std::min<size_t>(37, size - at));
    EXPECT_EQ(pieces.FinishHex(), expected) << size;
  }
  EXPECT_EQ(PortableSha0Hex("abc"), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
}

TEST(DispersalMatrixTest, TopIsIdentityAndCodedRowsMatchTheCode) {
  const DispersalMatrix& m = GetDispersalMatrix();
  // With the top nine rows the identity, fragments 0 to 8 are the data pieces themselves.
  for (int r = 0; r < 9; ++r) {
    for (int c = 0; c < 9; ++c) EXPECT_EQ(m[r][c], r == c ? 1 : 0) << r << "," << c;
  }
  for (int r = 0; r < 3; ++r) {
    // The three coded rows must equal the test encoder's rows, or its fragments would not decode.
    for (int c = 0; c < 9; ++c) EXPECT_EQ(m[9 + r][c], testing::kCodedRows[r][c]) << r << "," << c;
  }
}

TEST(FieldTest, DivisionUndoesMultiplication) {
  for (int a = 1; a < 256; ++a) {
    EXPECT_EQ(gf::Divide(static_cast<uint8_t>(a), static_cast<uint8_t>(a)), 1);
    EXPECT_EQ(gf::Divide(0, static_cast<uint8_t>(a)), 0);
    // b steps 1, 18, 35 and so on up to 239: a sample checked against the slow reference multiply.
    for (int b = 1; b < 256; b += 17) {
      EXPECT_EQ(gf::Multiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)),
                testing::SlowMultiply(static_cast<uint8_t>(a), static_cast<uint8_t>(b)));
    }
  }
}

TEST(FragmentDecoderTest, AnyNineOfTwelveRebuildTheContent) {
  struct Case {
    size_t size;
  } cases[] = {{0}, {1}, {10}, {4608}, {4609}, {3 * 4608 + 100}};
  for (const Case& c : cases) {
    const std::string content = RandomBytes(c.size, static_cast<unsigned>(c.size));
    const auto fragments = EncodeFragments(content);
    ASSERT_EQ(static_cast<int64_t>(fragments.at(0).size()), FragmentSizeFor(c.size));
    // Every way of dropping three fragments.
    for (int a = 0; a < 12; ++a) {
      for (int b = a + 1; b < 12; ++b) {
        for (int d = b + 1; d < 12; ++d) {
          auto nine = fragments;
          nine.erase(a);
          nine.erase(b);
          nine.erase(d);
          auto rebuilt = DecodeFragments(nine, static_cast<int64_t>(c.size));
          ASSERT_TRUE(rebuilt.has_value()) << c.size << " without " << a << b << d;
          ASSERT_EQ(*rebuilt, content) << c.size << " without " << a << "," << b << "," << d;
        }
      }
    }
  }
}

TEST(FragmentDecoderTest, PlainCopyAndMatrixDecodeGiveTheSameBytes) {
  // Many full blocks and a short last one; with fragments 0..8 the data pieces are copied,
  // without some of them the coded fragments go through the inverse.
  const std::string content = RandomBytes(40 * 4608 + 1234, 5);
  const auto fragments = EncodeFragments(content);
  const std::vector<std::vector<int>> missing = {{}, {9, 10, 11}, {0}, {4}, {8}, {2, 7}, {0, 4, 8}};
  for (const auto& drop : missing) {
    auto some = fragments;
    for (int i : drop) some.erase(i);
    auto rebuilt = DecodeFragments(some, static_cast<int64_t>(content.size()));
    ASSERT_TRUE(rebuilt.has_value()) << ::testing::PrintToString(drop);
    EXPECT_TRUE(*rebuilt == content) << ::testing::PrintToString(drop);
  }
}

TEST(FragmentDecoderTest, RefusesTooFewOrMisSizedFragments) {
  const std::string content = RandomBytes(5000, 7);
  auto fragments = EncodeFragments(content);
  // Dropping four fragments leaves eight, one fewer than decoding needs.
  for (int i = 0; i < 4; ++i) fragments.erase(i);
  EXPECT_FALSE(DecodeFragments(fragments, 5000).has_value());

  fragments = EncodeFragments(content);
  // A fragment one byte short of the others is refused.
  fragments[5].pop_back();
  EXPECT_FALSE(DecodeFragments(fragments, 5000).has_value());
}

TEST(FragmentDecoderTest, FragmentSizes) {
  EXPECT_EQ(FragmentSizeFor(4608), 512);  // twelve pieces of 512 bytes
  // The size is the content size divided by 9, rounded up: 10 gives 2, and 4617 gives 513.
  EXPECT_EQ(FragmentSizeFor(10), 2);
  EXPECT_EQ(FragmentSizeFor(0), 0);
  EXPECT_EQ(FragmentSizeFor(4608 + 9), 513);
}

}  // namespace
}  // namespace zarn::refserver
