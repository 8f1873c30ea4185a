// Applies a stored patch (the encoded content of a partial backup) to the layout of the file's
// previous version. Patch text: "<entries>\n", then per changed block "<offset>:0:<length>\n",
// then "<size>:2:0\n", then the blocks' bytes in the same order. The patch is read a piece at a
// time, twice: once to check it whole, once to apply it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "server/version_layout.h"

namespace zarn::refserver {

// The `length` bytes of a patch from `offset` (valid until the next call), nullptr when they
// cannot be read; asked for at most 64 KiB at a time.
using PatchBytes = std::function<const uint8_t*(int64_t offset, int64_t length)>;

// Applies the patch, `patch_size` bytes that `read` gives and the layout knows as `source`.
// False (with `why` set, the layout unchanged) when the patch is malformed, its data does not
// match its header, or the result would not be `expected_size` bytes long; false with the layout
// half changed only when the patch, read whole once, cannot be read again.
bool ApplyPatch(VersionLayout& layout, int source, int64_t patch_size, const PatchBytes& read,
                int64_t expected_size, std::string* why);

// The same on a base and a patch in memory: the new content, or nullopt.
std::optional<std::string> ApplyPatch(const std::string& base, const std::string& patch,
                                      int64_t expected_size, std::string* why);

}  // namespace zarn::refserver
