#include "platform/file_stream.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/windows_path.h"

namespace zarn::platform {

FILE* OpenFileStream(const std::string& path, const char* mode, uint32_t create_mode) {
  std::optional<std::string> p = ToPosixPath(path);
  if (!p) {
    errno = EINVAL;
    return nullptr;
  }
  bool plus = std::strchr(mode, '+') != nullptr;
  int flags = O_CLOEXEC;
  bool may_create = true;
  switch (mode[0]) {
    case 'r':
      flags |= plus ? O_RDWR : O_RDONLY;
      may_create = false;
      break;
    case 'w':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_TRUNC;
      break;
    case 'a':
      flags |= (plus ? O_RDWR : O_WRONLY) | O_APPEND;
      break;
    default:
      errno = EINVAL;
      return nullptr;
  }
  int fd = -1;
  bool created = false;
  if (may_create) {
    fd = open(p->c_str(), flags | O_CREAT | O_EXCL, create_mode);
    created = fd >= 0;
    if (fd < 0 && errno == EEXIST) fd = open(p->c_str(), flags);
  } else {
    fd = open(p->c_str(), flags);
  }
  if (fd < 0) return nullptr;
  if (created) fchmod(fd, create_mode & 07777);
  const char* stdio_mode = mode[0] == 'r' ? (plus ? "r+" : "r") : mode[0] == 'w' ? (plus ? "w+" : "w") : (plus ? "a+" : "a");
  FILE* stream = fdopen(fd, stdio_mode);
  if (!stream) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

bool LockFileStream(FILE* stream, StreamLock lock) {
  int op = lock == StreamLock::kShared ? LOCK_SH : lock == StreamLock::kExclusive ? LOCK_EX : LOCK_UN;
  if (lock == StreamLock::kUnlock) std::fflush(stream);
  while (flock(fileno(stream), op) != 0)
    if (errno != EINTR) return false;
  return true;
}

bool TruncateFileStream(FILE* stream, int64_t size) {
  if (std::fflush(stream) != 0) return false;
  return ftruncate(fileno(stream), size) == 0;
}

}  // namespace zarn::platform
