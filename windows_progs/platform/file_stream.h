// C-library streams on files that several processes share (the log file), in folders that other
// users may write. Paths are Windows-form; a path that does not map to a POSIX path fails with
// errno EINVAL. Any thread; a stream itself follows the C library's rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file_lock.h"
#include "platform/file_system.h"

namespace zarn::platform {

// fopen with mode "r", "w", "a", "r+", "w+" or "a+", close-on-exec, under the owner rule of
// FileOwner (never through a link, a regular file of the expected owner; owner must not be
// kAnyone). "w" truncates a file of ours only after the check, and replaces whatever else is
// under the name; "r" and "a" refuse it. A file it creates is made exclusively and gets exactly
// create_mode (not narrowed by the umask). nullptr with errno set on failure.
FILE* OpenFileStream(const std::string& path, const char* mode, FileOwner owner,
                     uint32_t create_mode = 0640);

// Advisory lock of the whole file across processes (flock): writers of single lines share it,
// a writer that rewrites the file takes it alone. Everyone who may open the file may also take
// its lock and keep it, so the lock is waited for at most timeout_ms (platform/file_lock.h);
// false when it is not held then, or on failure.
enum class StreamLock { kShared, kExclusive, kUnlock };
bool LockFileStream(FILE* stream, StreamLock lock, int64_t timeout_ms = kContestedLockWaitMs);

// Flushes the stream and cuts the file to size bytes.
bool TruncateFileStream(FILE* stream, int64_t size);

}  // namespace zarn::platform
