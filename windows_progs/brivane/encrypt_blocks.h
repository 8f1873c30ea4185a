// Blowfish in ECB mode over the data key, as file contents are enciphered for the servers.
// Any thread; the key schedule is only read.
#pragma once

#include <openssl/blowfish.h>

#include <cstddef>
#include <cstdint>

namespace zarn {

// The enciphered size of n bytes: n rounded down to a multiple of 8, plus 8 when padding.
constexpr size_t EncryptedSize(size_t n, bool pad) { return pad ? n - n % 8 + 8 : n; }

// Enciphers n bytes of input into output, 8 bytes at a time (big-endian words, as the cipher
// library's ECB mode does). With pad, the last partial block is filled with 8 - k bytes of value
// 8 - k (k bytes present), and an input that is a multiple of 8 gets a whole block of eight 8s.
// *output_length gives the room at output and receives the enciphered size. input and output
// may be the same buffer. False, logged, without a key ("Cannot encrypt block without a key"),
// with too little room ("Output buffer too small to encrypt block") and, without pad, for n not
// a multiple of 8 ("Input block not padded correctly").
bool EncryptBlocks(const BF_KEY* key, const uint8_t* input, size_t n, uint8_t* output,
                   size_t* output_length, bool pad);

}  // namespace zarn
