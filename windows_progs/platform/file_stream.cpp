/*
 * Turns an fopen-style mode into the access flags and disposition that OpenSharedFile takes, then
 * wraps the checked descriptor in a stdio stream whose mode matches. Locking and truncation act on
 * the stream's descriptor, and both flush buffered output first.
 */
#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/shared_file_open.h"
#include "platform/windows_path.h"

namespace zarn::platform {

FILE* OpenFileStream(const std::string& path, const char* mode, FileOwner owner, uint32_t create_mode) {
  std::optional<std::string> p = ToPosixPath(path);
  if (!p) {
    errno = EINVAL;
    return nullptr;
  }
  // With no 'r' or 'w', the defaults stand for "a" and "a+": open or create, write-only or
  // read-write. For example, "r+" gives O_RDWR, kOpenExisting and stdio mode "r+".
  const bool plus = std::strchr(mode, '+') != nullptr;
  int access = plus ? O_RDWR : O_WRONLY;
  FileDisposition disposition = FileDisposition::kOpenAlways;
  const char* stdio_mode = plus ? "a+" : "a";
  switch (mode[0]) {
    case 'r':
      access = plus ? O_RDWR : O_RDONLY;
      disposition = FileDisposition::kOpenExisting;
      stdio_mode = plus ? "r+" : "r";
      break;
    case 'w':
      disposition = FileDisposition::kCreateAlways;
      stdio_mode = plus ? "w+" : "w";  // the file is already empty: fdopen never truncates
      break;
    case 'a':
      access |= O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  int fd = -1;
  if (int error = OpenSharedFile(*p, access, disposition, create_mode, owner, &fd)) {
    errno = error;
    return nullptr;
  }
  FILE* stream = fdopen(fd, stdio_mode);
  if (!stream) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

bool LockFileStream(FILE* stream, StreamLock lock, int64_t timeout_ms) {
  if (lock != StreamLock::kUnlock)
    return LockWithin(fileno(stream), lock == StreamLock::kShared ? LOCK_SH : LOCK_EX, timeout_ms);
  // The flush comes before the unlock, so buffered lines cannot reach the file after another
  // process has taken the lock.
  std::fflush(stream);
  while (flock(fileno(stream), LOCK_UN) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool TruncateFileStream(FILE* stream, int64_t size) {
  if (std::fflush(stream) != 0) return false;
  return ftruncate(fileno(stream), size) == 0;
}

}  // namespace zarn::platform
