// Reading the small files the filter is given or keeps (the folder list, its own state).
#pragma once

#include <cstdint>
#include <string>

namespace zarn::filter {

// Reads the whole regular file at posix_path (never through a symbolic link, nor one on its way
// that a user could have placed: platform/path_walk.h; never blocking on a FIFO). False when it
// cannot be read or holds more than limit bytes.
bool ReadSmallFile(const std::string& posix_path, int64_t limit, std::string* out);

}  // namespace zarn::filter
