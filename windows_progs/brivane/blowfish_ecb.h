// Blowfish in ECB mode over a data key's schedule, several blocks at a time: file contents are
// enciphered this way for the servers and deciphered on restore, so the bytes must be exactly
// those of the cipher library's ECB calls (big-endian words). Any thread; the schedule is only
// read.
#pragma once

#include <openssl/blowfish.h>

#include <cstddef>
#include <cstdint>

namespace zarn {

// Enciphers or deciphers the whole 8-byte blocks of length bytes at in into out. in == out is
// allowed; a remainder shorter than a block is not touched.
void EncipherBlocks(const BF_KEY& key, const uint8_t* in, uint8_t* out, size_t length);
void DecipherBlocks(const BF_KEY& key, const uint8_t* in, uint8_t* out, size_t length);

}  // namespace zarn
