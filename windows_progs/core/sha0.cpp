/*
 * Computes SHA-0 digests. Update sends bytes through a 64-byte buffer and compresses each full
 * block, and Finish pads the message and writes the five state words out as the big-endian digest.
 * Reset, Update and Finish share state_, length_, buffer_ and buffered_, and a message needs them
 * called in that order.
 */
#include "core/sha0.h"

#include <cstring>

namespace zarn {
namespace {

// n must be 1 to 31, since shifting a 32-bit word by 32 is undefined in C++. Here n is only 5 or
// 30.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// memcpy reads the four bytes without needing alignment, and the byte swap turns a little-endian
// host's load into the big-endian word.
inline uint32_t LoadBigEndian(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}

// Compresses `blocks` consecutive 64-byte blocks. The schedule is kept as a ring of 16 words;
// SHA-0's W[t] is the plain XOR of W[t-3], W[t-8], W[t-14] and W[t-16].
void Compress(uint32_t state[5], const uint8_t* data, size_t blocks) {
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = LoadBigEndian(data + 4 * i);
    const uint32_t a0 = a, b0 = b, c0 = c, d0 = d, e0 = e;

// Works the ring in place. At round t, slot t&15 still holds W[t-16], and slots (t+13)&15,
// (t+8)&15 and (t+2)&15 hold W[t-3], W[t-8] and W[t-14]. For example, t=16 reads slots 13, 8 and 2
// and overwrites slot 0.
#define ZARN_SHA0_W(t) (w[(t) & 15] ^= w[((t) + 13) & 15] ^ w[((t) + 8) & 15] ^ w[((t) + 2) & 15])
#define ZARN_SHA0_F1(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define ZARN_SHA0_F2(x, y, z) ((x) ^ (y) ^ (z))
#define ZARN_SHA0_F3(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))
#define ZARN_SHA0_R(F, K, v, w_, x, y, z, wt)      \
  z += Rol(v, 5) + F(w_, x, y) + (K) + (wt); \
  w_ = Rol(w_, 30);
// Rotates the roles of a to e by renaming the arguments rather than moving values, so after five
// rounds every name holds its own variable again.
#define ZARN_SHA0_R5(F, K, t, W)                   \
  ZARN_SHA0_R(F, K, a, b, c, d, e, W((t) + 0))     \
  ZARN_SHA0_R(F, K, e, a, b, c, d, W((t) + 1))     \
  ZARN_SHA0_R(F, K, d, e, a, b, c, W((t) + 2))     \
  ZARN_SHA0_R(F, K, c, d, e, a, b, W((t) + 3))     \
  ZARN_SHA0_R(F, K, b, c, d, e, a, W((t) + 4))
#define ZARN_SHA0_W0(t) w[t]
#define ZARN_SHA0_R20(F, K, t)                     \
  ZARN_SHA0_R5(F, K, (t), ZARN_SHA0_W)             \
  ZARN_SHA0_R5(F, K, (t) + 5, ZARN_SHA0_W)         \
  ZARN_SHA0_R5(F, K, (t) + 10, ZARN_SHA0_W)        \
  ZARN_SHA0_R5(F, K, (t) + 15, ZARN_SHA0_W)

    // Rounds 0 to 15 use the loaded words as they are, while the schedule starts at round 16. So
    // round 15 is written out alone, and rounds 16 to 19 sit outside the groups of five.
    ZARN_SHA0_R5(ZARN_SHA0_F1, 0x5A827999u, 0, ZARN_SHA0_W0)
    ZARN_SHA0_R5(ZARN_SHA0_F1, 0x5A827999u, 5, ZARN_SHA0_W0)
    ZARN_SHA0_R5(ZARN_SHA0_F1, 0x5A827999u, 10, ZARN_SHA0_W0)
    ZARN_SHA0_R(ZARN_SHA0_F1, 0x5A827999u, a, b, c, d, e, w[15])
    ZARN_SHA0_R(ZARN_SHA0_F1, 0x5A827999u, e, a, b, c, d, ZARN_SHA0_W(16))
    ZARN_SHA0_R(ZARN_SHA0_F1, 0x5A827999u, d, e, a, b, c, ZARN_SHA0_W(17))
    ZARN_SHA0_R(ZARN_SHA0_F1, 0x5A827999u, c, d, e, a, b, ZARN_SHA0_W(18))
    ZARN_SHA0_R(ZARN_SHA0_F1, 0x5A827999u, b, c, d, e, a, ZARN_SHA0_W(19))
    ZARN_SHA0_R20(ZARN_SHA0_F2, 0x6ED9EBA1u, 20)
    ZARN_SHA0_R20(ZARN_SHA0_F3, 0x8F1BBCDCu, 40)
    ZARN_SHA0_R20(ZARN_SHA0_F2, 0xCA62C1D6u, 60)
#undef ZARN_SHA0_W
#undef ZARN_SHA0_W0
#undef ZARN_SHA0_F1
#undef ZARN_SHA0_F2
#undef ZARN_SHA0_F3
#undef ZARN_SHA0_R
#undef ZARN_SHA0_R5
#undef ZARN_SHA0_R20

    a += a0;
    b += b0;
    c += c0;
    d += d0;
    e += e0;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
  state[4] = e;
}

}  // namespace

void Sha0::Reset() {
  state_[0] = 0x67452301u;
  state_[1] = 0xEFCDAB89u;
  state_[2] = 0x98BADCFEu;
  state_[3] = 0x10325476u;
  state_[4] = 0xC3D2E1F0u;
  length_ = 0;
  buffered_ = 0;
}

void Sha0::Update(const void* data, size_t size) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  length_ += size;
  if (buffered_ > 0) {
    size_t take = kBlockSize - buffered_;
    if (take > size) take = size;
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    size -= take;
    // A partial fill only buffers. After a full buffer is compressed, whole blocks are compressed
    // straight from the caller's memory.
    if (buffered_ < kBlockSize) return;
    Compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  if (size >= kBlockSize) {
    Compress(state_, p, size / kBlockSize);
    p += size - size % kBlockSize;
    size %= kBlockSize;
  }
  if (size > 0) {
    std::memcpy(buffer_, p, size);
    buffered_ = size;
  }
}

Sha0::Digest Sha0::Finish() {
  const uint64_t bits = length_ * 8;
  // If fewer than 8 bytes remain for the bit length, an extra padded block is compressed first.
  // For example, 56 buffered bytes become 57 with the 0x80 marker, so two blocks are compressed.
  buffer_[buffered_++] = 0x80;
  if (buffered_ > kBlockSize - 8) {
    std::memset(buffer_ + buffered_, 0, kBlockSize - buffered_);
    Compress(state_, buffer_, 1);
    buffered_ = 0;
  }
  std::memset(buffer_ + buffered_, 0, kBlockSize - 8 - buffered_);
  for (int i = 0; i < 8; ++i) buffer_[kBlockSize - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
  Compress(state_, buffer_, 1);
  buffered_ = 0;
  Digest digest;
  for (int i = 0; i < 5; ++i) {
    digest[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    digest[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    digest[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    digest[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  return digest;
}

Sha0::Digest Sha0::Of(const void* data, size_t size) {
  Sha0 sha;
  sha.Update(data, size);
  return sha.Finish();
}

}  // namespace zarn
