// Reading and writing the small files that hold keys, over platform::CurrentFileSystem().
// Paths are Windows-form. Any thread.
//
// A key file that members may write (the personal key, "zarnkey.dat") lies in the sticky
// configuration folder, where one member cannot replace another's file: a write there rewrites
// the file in place under an exclusive lock, and every read of a file the group may write takes a
// shared lock first, so that no reader ever sees half of one key and half of another.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zarn {

// Which files a read takes.
enum class KeyFileLinks {
  kSingle,  // a file with one link only: in a folder that others may write, a second link is a
            // name for someone else's file
  kAny,     // a file the user chose, read with the user's own rights
};

// Reads wait this long at most for a writer's lock; a lock held longer is no writer at work (a
// rewrite holds it while it writes some bytes), so the file is read all the same.
inline constexpr int64_t kKeyFileLockWaitMs = 2000;

// The first max_bytes bytes (or fewer) of a regular file; a symbolic link as the last component,
// a folder, FIFO or device is refused, and with kSingle a file with several links. nullopt when
// the file cannot be opened or read.
std::optional<std::vector<uint8_t>> ReadKeyFilePrefix(const std::string& path, size_t max_bytes,
                                                      KeyFileLinks links = KeyFileLinks::kSingle);

// Who may read (and write) a key file besides its owner.
enum class KeyFileReaders {
  kGroup,         // mode 0640, group "zarn": a key that the members' programs read
  kGroupWriters,  // mode 0660, group "zarn": a setting that every member may change
  kOwnerOnly,     // mode 0600: a key that only its owner's programs read
};

// Writes bytes to a new temporary file beside path (created 0600), gives it the mode of readers
// (and, for the group kinds, the group "zarn" when that group exists and the process may), then
// renames it to path. With replace false an existing file at path is kept and EEXIST returned.
// For kGroupWriters, a file at path that the sticky folder keeps this process from replacing
// (another member's) is rewritten in place instead: only when it is a regular file with one link
// of the process's user or the folder's group that no other account may read, never through a
// link, under an exclusive lock (EWOULDBLOCK when that is held for kKeyFileLockWaitMs), synced.
// 0 or an errno value; nothing is left behind on failure.
int WriteKeyFile(const std::string& path, const std::vector<uint8_t>& bytes, bool replace,
                 KeyFileReaders readers = KeyFileReaders::kGroup);

}  // namespace zarn
