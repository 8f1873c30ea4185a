/*
 * Takes the per-user lock by opening or creating a lock file in the user's private folder and
 * taking a non-blocking exclusive flock on it. The object owns the descriptor; closing it, in the
 * destructor or at process exit, releases the lock.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/user_temp_files.h"

namespace zarn::platform {

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& name,
                                                                bool* held_elsewhere, int* error) {
  bool elsewhere = false;
  int failure = 0;
  std::unique_ptr<SingleInstanceLock> lock;
  if (std::optional<std::string> folder = UserTempFolder(&failure)) {
    std::string file = *folder + "/";
    // "a/b c" becomes "a_b_c.lock", so the name stays inside the folder.
    for (char c : name) file += (c == '/' || c == ' ') ? '_' : c;
    file += ".lock";
    // O_CLOEXEC keeps child processes from inheriting the descriptor and holding the lock.
    const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failure = errno;
    } else if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      failure = errno;
      elsewhere = failure == EWOULDBLOCK;
      close(fd);
    } else {
      lock.reset(new SingleInstanceLock(fd));
    }
  }
  if (held_elsewhere) *held_elsewhere = elsewhere;
  // A failed folder lookup leaves the errno value that UserTempFolder set in failure.
  if (error) *error = lock || elsewhere ? 0 : failure;
  return lock;
}

SingleInstanceLock::~SingleInstanceLock() { close(fd_); }

}  // namespace zarn::platform
