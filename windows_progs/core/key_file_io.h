// Reading and writing the small files that hold keys, over platform::CurrentFileSystem().
// Paths are Windows-form. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// The first max_bytes bytes (or fewer) of a regular file; a symbolic link as the last component,
// a folder, FIFO or device is refused. nullopt when the file cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadKeyFilePrefix(const std::string& path, size_t max_bytes);

// Who may read a key file besides its owner.
enum class KeyFileReaders {
  kGroup,      // mode 0640, group "zarn": a key that the members' programs read
  kOwnerOnly,  // mode 0600: a key that only its owner's programs read
};

// Writes bytes to a new temporary file beside path (created 0600), gives it the mode of readers
// (and, for kGroup, the group "zarn" when that group exists and the process may), then renames it
// to path. With replace false an existing file at path is kept and EEXIST returned. 0 or an
// errno value; nothing is left behind on failure.
int WriteKeyFile(const std::string& path, const std::vector<uint8_t>& bytes, bool replace,
                 KeyFileReaders readers = KeyFileReaders::kGroup);

}  // namespace zarn
