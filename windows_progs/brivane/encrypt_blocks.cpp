/*
 * Checks the key, the room at output and, without pad, that n is a multiple of 8. It then
 * enciphers the whole 8-byte blocks and, with pad, enciphers one final block made of the leftover
 * bytes and their padding.
 */
#include "brivane/encrypt_blocks.h"

#include <cstring>

#include "brivane/blowfish_ecb.h"
#include "core/log.h"

namespace zarn {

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
  EncipherBlocks(*key, input, output, whole);
  if (pad) {
    const size_t k = n % 8;
    uint8_t last[8];
    if (k > 0) std::memcpy(last, input + whole, k);  // an empty input may have no storage
    // For n = 13, k = 5: three bytes of value 3 follow the five leftover bytes. For k = 0 the
    // block is eight bytes of value 8.
    std::memset(last + k, static_cast<int>(8 - k), 8 - k);
    EncipherBlocks(*key, last, output + whole, 8);
  }
  *output_length = needed;
  return true;
}

}  // namespace zarn
