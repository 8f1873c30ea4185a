/*
 * Checks the Sha0 class against known digests and against PlainSha0Hex, a direct implementation
 * that pads the whole message at once. Random messages of every length from 0 to 300 bytes are fed
 * in random slices, and a final test checks that Reset after Finish starts a new digest.
 */
#include "core/sha0.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/text_helpers.h"

namespace zarn {
namespace {

// SHA-0 written straight from its definition: the whole message padded at once, an 80-word
// schedule without rotation, one round formula with a selected function and constant.
std::string PlainSha0Hex(const std::vector<uint8_t>& message) {
  std::vector<uint8_t> m = message;
  const uint64_t bits = static_cast<uint64_t>(message.size()) * 8;
  // Padding is 0x80, then zeros up to 56 mod 64, then the 64-bit bit count, big-endian. "abc"
  // becomes one 64-byte block, while the 56-byte case grows to 120 bytes plus 8, which makes two
  // blocks.
  m.push_back(0x80);
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<uint8_t>(bits >> (8 * i)));
  // These are the standard initial chaining values for SHA-0 and SHA-1.
  uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
  const auto rol = [](uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (size_t block = 0; block < m.size(); block += 64) {
    uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      const uint8_t* p = &m[block + 4 * static_cast<size_t>(t)];
      // Each schedule word is built from four message bytes, with the most significant byte first.
      w[t] = uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
    }
    // SHA-0 expands the schedule with no rotation of the XOR; this is where it differs from SHA-1.
    for (int t = 16; t < 80; ++t) w[t] = w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16];
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    // The 80 rounds fall into four groups of 20, each with its own function and constant.
    for (int t = 0; t < 80; ++t) {
      uint32_t f;
      uint32_t k;
      if (t < 20) {
        f = (b & c) | (~b & d);
        k = 0x5A827999u;
      } else if (t < 40) {
        f = b ^ c ^ d;
        k = 0x6ED9EBA1u;
      } else if (t < 60) {
        f = (b & c) | (b & d) | (c & d);
        k = 0x8F1BBCDCu;
      } else {
        f = b ^ c ^ d;
        k = 0xCA62C1D6u;
      }
      const uint32_t temp = rol(a, 5) + f + e + w[t] + k;
      e = d;
      d = c;
      c = rol(b, 30);
      b = a;
      a = temp;
    }
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
  }
  // The buffer holds 40 hex digits plus the terminator; each snprintf call writes 8 digits and a
  // terminator, which the next call overwrites.
  char hex[41];
  for (int i = 0; i < 5; ++i) std::snprintf(hex + 8 * i, 9, "%08x", h[i]);
  return hex;
}

std::string Hex(const Sha0::Digest& digest) { return HexLower(digest.data(), digest.size()); }

std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

TEST(Sha0Test, KnownDigests) {
  struct Case {
    std::string message;
    const char* digest;
  } cases[] = {
      {"abc", "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880"},
      {"", "f96cea198ad1dd5617ac084a3d92c6107708c0ef"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "d2516ee1acfa5baf33dfc1c471e438449ef134c8"},
      {std::string(1000000, 'a'), "3232affa48628a26653b5aaa44541fd90d690603"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 60));
    EXPECT_EQ(Hex(Sha0::Of(c.message.data(), c.message.size())), c.digest);
    // The million-byte message is checked only through Sha0, not through the plain form.
    if (c.message.size() < 1000) {
      EXPECT_EQ(PlainSha0Hex(Bytes(c.message)), c.digest);
    }
  }
}

// Every length across the padding boundaries, fed in random slices, against the plain form.
TEST(Sha0Test, MatchesPlainFormForRandomMessagesAndSlicing) {
  // A fixed seed makes every run use the same messages and slices.
  std::mt19937 rng(20261213);
  for (size_t length = 0; length <= 300; ++length) {
    std::vector<uint8_t> message(length);
    for (uint8_t& byte : message) byte = static_cast<uint8_t>(rng());
    Sha0 sha;
    size_t pos = 0;
    while (pos < length) {
      // rng() % 80 can be 0, so empty updates are mixed in, and min keeps the last slice inside
      // the message.
      size_t slice = std::min<size_t>(length - pos, rng() % 80);
      sha.Update(message.data() + pos, slice);
      pos += slice;
    }
    ASSERT_EQ(Hex(sha.Finish()), PlainSha0Hex(message)) << "length " << length;
  }
}

// The digest after Reset must equal the "abc" digest from KnownDigests, so nothing from the
// earlier message may carry over.
TEST(Sha0Test, ResetStartsANewMessage) {
  Sha0 sha;
  sha.Update("garbage", 7);
  sha.Finish();
  sha.Reset();
  sha.Update("abc", 3);
  EXPECT_EQ(Hex(sha.Finish()), "0164b8a914cd2a5e74c4f7ff082c4d97f1edf880");
}

}  // namespace
}  // namespace zarn
