/*
 * Checks EncryptBlocks against the library's Blowfish ECB. Padded output must equal the input plus
 * 8 - n % 8 bytes of that value, unpadded input is enciphered in place, and bad calls fail with
 * one logged line. The macro lets the deprecated BF_* calls build.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "brivane/encrypt_blocks.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/log_capture.h"

namespace zarn {
namespace {

BF_KEY TestKey() {
  BF_KEY key;
  // Only the 16 characters go into the schedule, not the closing NUL.
  static const unsigned char kBytes[] = "0123456789abcdef";
  BF_set_key(&key, 16, kBytes);
  return key;
}

std::vector<uint8_t> Ecb(const BF_KEY& key, std::vector<uint8_t> in) {
  std::vector<uint8_t> out(in.size());
  // Steps in whole blocks, so callers pass a length that is a multiple of 8.
  for (size_t i = 0; i < in.size(); i += 8) BF_ecb_encrypt(in.data() + i, out.data() + i, &key, BF_ENCRYPT);
  return out;
}

TEST(EncryptBlocksTest, PadsLikeTheServerExpects) {
  const BF_KEY key = TestKey();
  struct Case {
    size_t n;
    size_t expected_size;
  };
  for (const Case c : {Case{0, 8}, Case{1, 8}, Case{7, 8}, Case{8, 16}, Case{13, 16}, Case{4096, 4104}}) {
    std::vector<uint8_t> input(c.n);
    for (size_t i = 0; i < c.n; ++i) input[i] = static_cast<uint8_t>(i * 7 + 1);
    std::vector<uint8_t> padded = input;
    const size_t k = c.n % 8;
    // A whole block of padding is added when n is a multiple of 8: n = 8 gives eight bytes of 8
    // and 16 in all, while n = 13 gives three bytes of 3 and 16 in all.
    padded.insert(padded.end(), 8 - k, static_cast<uint8_t>(8 - k));

    std::vector<uint8_t> output(c.n + 8);
    // Holds the room on entry and the written size on return.
    size_t length = output.size();
    ASSERT_TRUE(EncryptBlocks(&key, input.data(), c.n, output.data(), &length, true)) << c.n;
    EXPECT_EQ(length, c.expected_size) << c.n;
    output.resize(length);
    EXPECT_EQ(output, Ecb(key, padded)) << c.n;
  }
}

TEST(EncryptBlocksTest, WithoutPaddingEnciphersInPlace) {
  const BF_KEY key = TestKey();
  std::vector<uint8_t> data(64);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i);
  const std::vector<uint8_t> expected = Ecb(key, data);
  size_t length = data.size();
  ASSERT_TRUE(EncryptBlocks(&key, data.data(), data.size(), data.data(), &length, false));
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(data, expected);
}

TEST(EncryptBlocksTest, RefusesBadCalls) {
  const BF_KEY key = TestKey();
  uint8_t in[16] = {};
  uint8_t out[16];
  struct Case {
    const BF_KEY* key;
    size_t n;
    size_t room;
    bool pad;
    const char* line;
  };
  // The cases are a null key, 16 padded bytes needed but only 15 of room, and 12 unpadded bytes
  // that are not whole blocks.
  for (const Case c : {Case{nullptr, 8, 16, false, "Error: Cannot encrypt block without a key"},
                       Case{&key, 8, 15, true, "Error: Output buffer too small to encrypt block"},
                       Case{&key, 12, 16, false, "Error: Input block not padded correctly"}}) {
    testing::LogCapture log;
    size_t room = c.room;
    EXPECT_FALSE(EncryptBlocks(c.key, in, c.n, out, &room, c.pad));
    EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace zarn
