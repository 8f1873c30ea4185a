// The data server's manifest reply: a decimal length, "\n", then that many bytes of manifest text.
// These checks turn every malformed reply into RESULT_BAD_REPLY, so that a reply that cannot be
// read is never taken for an empty manifest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/manifest.h"

namespace zarn {

// Largest manifest the engine accepts (about three million files).
inline constexpr int64_t kMaxManifestLength = int64_t{1} << 30;

// Reads the length line at the start of a reply. RESULT_OK with *length and *body_offset (the
// index just behind the "\n") set; RESULT_BAD_REPLY when there is no "\n", or the text before it
// (blanks and a "\r" around it allowed) is not a decimal number, or the number is negative or
// above kMaxManifestLength.
int32_t ParseManifestLength(std::string_view reply, int64_t* length, size_t* body_offset);

// Parses the manifest bytes of a reply. RESULT_OK with *manifest set; RESULT_BAD_REPLY (and
// *manifest reset) when the bytes are not valid UTF-8 or are not a manifest.
int32_t ParseManifestReply(std::string_view bytes, std::unique_ptr<Manifest>* manifest);

}  // namespace zarn
