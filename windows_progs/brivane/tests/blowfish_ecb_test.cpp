/*
 * Checks EncipherBlocks and DecipherBlocks against fixed Blowfish vectors and against the
 * library's BF_ecb_encrypt applied one 8-byte block at a time. The random test sweeps lengths and
 * key sizes. It calls each function with separate and with shared buffers, and requires a trailing
 * partial block to be left untouched.
 */
#include "brivane/blowfish_ecb.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace zarn {
namespace {

// Reads two hex digits per byte; a trailing odd digit is dropped, and an empty string gives no
// bytes.
std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  // Each 32-bit draw is cut to its low byte.
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
  return bytes;
}

BF_KEY Schedule(const std::vector<uint8_t>& key_bytes) {
  BF_KEY key;
  BF_set_key(&key, static_cast<int>(key_bytes.size()), key_bytes.data());
  return key;
}

// The library's ECB call per whole block; the remainder stays as it was.
std::vector<uint8_t> LibraryEcb(const BF_KEY& key, std::vector<uint8_t> data, int direction) {
  // The bound i + 8 <= size stops before a partial block: for 13 bytes only bytes 0 to 7 are
  // enciphered, and bytes 8 to 12 come back unchanged.
  for (size_t i = 0; i + 8 <= data.size(); i += 8) {
    BF_ecb_encrypt(data.data() + i, data.data() + i, &key, direction);
  }
  return data;
}

TEST(BlowfishEcbTest, KnownVectorsInEveryLane) {
  struct Vector {
    const char* key;
    const char* plain;
    const char* cipher;
  };
  const Vector vectors[] = {
      {"0000000000000000", "0000000000000000", "4ef997456198dd78"},
      {"ffffffffffffffff", "ffffffffffffffff", "51866fd5b85ecb8a"},
      {"3000000000000000", "1000000000000001", "7d856f9a613063f2"},
      {"0123456789abcdef", "1111111111111111", "61f9c3802281b096"},
      {"fedcba9876543210", "0123456789abcdef", "0aceab0fc6a0a28d"},
  };
  for (const Vector& v : vectors) {
    const BF_KEY key = Schedule(FromHex(v.key));
    // Nine copies: two groups of several blocks and one block alone.
    std::vector<uint8_t> plain, cipher;
    for (int i = 0; i < 9; ++i) {
      const std::vector<uint8_t> p = FromHex(v.plain), c = FromHex(v.cipher);
      plain.insert(plain.end(), p.begin(), p.end());
      cipher.insert(cipher.end(), c.begin(), c.end());
    }
    std::vector<uint8_t> got(plain.size());
    EncipherBlocks(key, plain.data(), got.data(), plain.size());
    EXPECT_EQ(got, cipher) << v.key;
    DecipherBlocks(key, got.data(), got.data(), got.size());
    EXPECT_EQ(got, plain) << v.key;
  }
}

TEST(BlowfishEcbTest, MatchesTheLibraryOnRandomKeysAndLengthsLeavingTheRemainder) {
  // The fixed seed makes every run draw the same keys and data.
  std::mt19937 random(46);
  std::vector<size_t> lengths;
  // Lengths 0 to 111 give each remainder 0 to 7 after 0 to 13 whole blocks.
  for (size_t n = 0; n <= 8 * 13 + 7; ++n) lengths.push_back(n);
  // 4096 is exactly 512 blocks, 4104 is 513, and 294917 is 36864 blocks plus 5 bytes.
  for (size_t n : {size_t{4096}, size_t{4104}, size_t{294912 + 5}}) lengths.push_back(n);
  for (size_t n : lengths) {
    // Keys of every length the schedule takes, 1 to 72 bytes.
    const BF_KEY key = Schedule(RandomBytes(random, 1 + n % 72));
    const std::vector<uint8_t> data = RandomBytes(random, n);
    const std::vector<uint8_t> enciphered = LibraryEcb(key, data, BF_ENCRYPT);
    // The library deciphering the raw data is the reference for DecipherBlocks on its own, not a
    // round trip.
    const std::vector<uint8_t> deciphered = LibraryEcb(key, data, BF_DECRYPT);

    std::vector<uint8_t> apart = data;  // the remainder must stay as it was
    EncipherBlocks(key, data.data(), apart.data(), n);
    ASSERT_EQ(apart, enciphered) << n;
    std::vector<uint8_t> in_place = data;
    EncipherBlocks(key, in_place.data(), in_place.data(), n);
    ASSERT_EQ(in_place, enciphered) << n;

    apart = data;
    DecipherBlocks(key, data.data(), apart.data(), n);
    ASSERT_EQ(apart, deciphered) << n;
    in_place = data;
    DecipherBlocks(key, in_place.data(), in_place.data(), n);
    ASSERT_EQ(in_place, deciphered) << n;
  }
}

}  // namespace
}  // namespace zarn
