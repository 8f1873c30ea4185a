#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/user_temp_files.h"

namespace zarn::platform {

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& name,
                                                                bool* held_elsewhere) {
  if (held_elsewhere) *held_elsewhere = false;
  std::optional<std::string> folder = UserTempFolder();
  if (!folder) return nullptr;
  std::string file = *folder + "/";
  for (char c : name) file += (c == '/' || c == ' ') ? '_' : c;
  file += ".lock";
  int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (held_elsewhere) *held_elsewhere = errno == EWOULDBLOCK;
    close(fd);
    return nullptr;
  }
  return std::unique_ptr<SingleInstanceLock>(new SingleInstanceLock(fd));
}

SingleInstanceLock::~SingleInstanceLock() { close(fd_); }

}  // namespace zarn::platform
