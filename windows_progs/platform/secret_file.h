// Small files that hold secrets (key files): written so that no other account can ever read a
// partial or earlier state, and read without following links into other places. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

// Creates or replaces posix_path with bytes. The content goes into a fresh file beside the target
// that is created with exactly `mode` (never wider at any moment) and then renamed over
// the target, so readers see the old file or the whole new one. When group is not empty and
// names an existing group, the file is given that group first (best effort: an account that may
// not do so keeps its own group). False, with nothing left behind, when the folder is missing or
// not writable or any step fails.
bool WriteSecretFile(const std::string& posix_path, const std::vector<uint8_t>& bytes,
                     uint32_t mode, const std::string& group);

// Writes posix_path only when no file of that name exists (O_EXCL; the same mode and group
// handling as above). False when it exists or on any failure; nothing is left behind on failure.
bool CreateSecretFileExclusive(const std::string& posix_path, const std::vector<uint8_t>& bytes,
                               uint32_t mode, const std::string& group);

// The first max_bytes bytes (or fewer) of a regular file. A symbolic link in the last component,
// a folder, FIFO, socket or device is refused. nullopt when it cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadFilePrefix(const std::string& posix_path, size_t max_bytes);

}  // namespace zarn::platform
