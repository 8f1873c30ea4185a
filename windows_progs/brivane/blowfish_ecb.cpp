#include "brivane/blowfish_ecb.h"

#include <cstring>

namespace zarn {
namespace {

static_assert(sizeof(BF_LONG) == sizeof(uint32_t), "the key schedule is read as 32-bit words");

// The rounds of one block depend on each other and each waits on four table look-ups; a group
// of independent blocks, rounds written out, keeps the processor's units busy instead (twice
// the library's speed per block and more; eight lanes did best alone, on a busy machine four to
// sixteen do alike).
constexpr size_t kLanes = 8;

inline uint32_t Load(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return __builtin_bswap32(v);
}
inline void Store(uint32_t v, uint8_t* p) {
  v = __builtin_bswap32(v);
  std::memcpy(p, &v, 4);
}
inline uint32_t F(const uint32_t* s, uint32_t x) {
  return ((s[x >> 24] + s[0x100 + ((x >> 16) & 0xff)]) ^ s[0x200 + ((x >> 8) & 0xff)]) +
         s[0x300 + (x & 0xff)];
}

// Deciphering is enciphering with the subkeys in reverse order.
template <size_t N, bool kEncipher>
inline void Group(const BF_KEY& key, const uint8_t* in, uint8_t* out) {
  const uint32_t* p = reinterpret_cast<const uint32_t*>(key.P);
  const uint32_t* s = reinterpret_cast<const uint32_t*>(key.S);
  constexpr int kFirst = kEncipher ? 0 : BF_ROUNDS + 1;
  constexpr int kLast = kEncipher ? BF_ROUNDS + 1 : 0;
  constexpr int kStep = kEncipher ? 1 : -1;
  uint32_t l[N], r[N];
  // Unrolled whole, so that l and r live in registers (not done at -O2 on its own).
#pragma GCC unroll 8
  for (size_t k = 0; k < N; ++k) {
    l[k] = Load(in + 8 * k) ^ p[kFirst];
    r[k] = Load(in + 8 * k + 4);
  }
#pragma GCC unroll 8
  for (int i = kFirst + kStep; i != kLast; i += 2 * kStep) {
#pragma GCC unroll 8
    for (size_t k = 0; k < N; ++k) r[k] ^= p[i] ^ F(s, l[k]);
#pragma GCC unroll 8
    for (size_t k = 0; k < N; ++k) l[k] ^= p[i + kStep] ^ F(s, r[k]);
  }
#pragma GCC unroll 8
  for (size_t k = 0; k < N; ++k) {
    Store(r[k] ^ p[kLast], out + 8 * k);
    Store(l[k], out + 8 * k + 4);
  }
}

template <bool kEncipher>
void Blocks(const BF_KEY& key, const uint8_t* in, uint8_t* out, size_t length) {
  size_t i = 0;
  for (; i + 8 * kLanes <= length; i += 8 * kLanes) Group<kLanes, kEncipher>(key, in + i, out + i);
  for (; i + 8 <= length; i += 8) Group<1, kEncipher>(key, in + i, out + i);
}

}  // namespace

void EncipherBlocks(const BF_KEY& key, const uint8_t* in, uint8_t* out, size_t length) {
  Blocks<true>(key, in, out, length);
}

void DecipherBlocks(const BF_KEY& key, const uint8_t* in, uint8_t* out, size_t length) {
  Blocks<false>(key, in, out, length);
}

}  // namespace zarn
