// Applies a stored patch (the encoded content of a partial backup) to the content of the file's
// previous version. Patch text: "<entries>\n", then per changed block "<offset>:0:<length>\n",
// then "<size>:2:0\n", then the blocks' bytes in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::refserver {

// Returns the new content, or nullopt (with `why` set) when the patch is malformed, its data
// does not match its header, or the result is not `expected_size` bytes long.
std::optional<std::string> ApplyPatch(const std::string& base, const std::string& patch,
                                      int64_t expected_size, std::string* why);

}  // namespace zarn::refserver
