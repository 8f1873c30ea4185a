#include "brivane/encrypt_blocks.h"

#include <cstring>

#include "core/log.h"

namespace zarn {
namespace {

inline void EncryptBlock(const BF_KEY* key, const uint8_t* in, uint8_t* out) {
  uint32_t words[2];
  std::memcpy(words, in, 8);
  BF_LONG data[2] = {__builtin_bswap32(words[0]), __builtin_bswap32(words[1])};
  BF_encrypt(data, key);
  words[0] = __builtin_bswap32(static_cast<uint32_t>(data[0]));
  words[1] = __builtin_bswap32(static_cast<uint32_t>(data[1]));
  std::memcpy(out, words, 8);
}

}  // namespace

bool EncryptBlocks(const BF_KEY* key, const uint8_t* input, size_t n, uint8_t* output,
                   size_t* output_length, bool pad) {
  if (key == nullptr) {
    LogError("Cannot encrypt block without a key");
    return false;
  }
  const size_t needed = EncryptedSize(n, pad);
  if (*output_length < needed) {
    LogError("Output buffer too small to encrypt block");
    return false;
  }
  if (!pad && n % 8 != 0) {
    LogError("Input block not padded correctly");
    return false;
  }
  const size_t whole = n - n % 8;
  for (size_t i = 0; i < whole; i += 8) EncryptBlock(key, input + i, output + i);
  if (pad) {
    const size_t k = n % 8;
    uint8_t last[8];
    if (k > 0) std::memcpy(last, input + whole, k);  // an empty input may have no storage
    std::memset(last + k, static_cast<int>(8 - k), 8 - k);
    EncryptBlock(key, last, output + whole);
  }
  *output_length = needed;
  return true;
}

}  // namespace zarn
