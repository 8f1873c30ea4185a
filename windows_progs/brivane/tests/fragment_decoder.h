// Test-only inverse of file preparation: rebuilds the encoded content of a prepared file from
// any nine of its twelve fragment files, and deciphers it with the data key. The client never
// decodes; this proves the fragments carry the file.
#pragma once

#include <openssl/blowfish.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brivane/prepared_file.h"

namespace zarn::testing {

// The encoded content of total bytes from the fragments "<base>.<i>" for the nine indices in
// kept (POSIX base path). Empty, with a test failure, when a fragment is short or missing.
std::vector<uint8_t> DecodeFragments(const std::string& posix_base, const std::vector<int>& kept,
                                     int64_t total);
// The same from a prepared file's fragments, in memory or in files.
std::vector<uint8_t> DecodePreparedFile(const PreparedFile& file, const std::vector<int>& kept,
                                        int64_t total);

// Blowfish-ECB deciphering (big-endian words). With strip_padding the trailing padding is
// checked and removed; a bad padding gives a test failure.
std::vector<uint8_t> DecipherContent(const BF_KEY& key, const std::vector<uint8_t>& content,
                                     bool strip_padding);

}  // namespace zarn::testing
