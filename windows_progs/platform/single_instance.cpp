#include "platform/single_instance.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

namespace zarn::platform {
namespace {

std::optional<std::string> AbsoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || *value != '/') return std::nullopt;
  return std::string(value);
}

// 0 when path is a folder of this user that no one else may write to.
int CheckOwnFolder(const std::string& path, bool closed_to_others) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != geteuid()) return EPERM;
  if ((st.st_mode & (closed_to_others ? 077 : 022)) != 0) return EPERM;
  return 0;
}

// Makes every missing folder of path, each 0700; 0 or an errno value.
int MakeFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) return 0;
  }
}

// The folder of the lock files, or an errno value in *error.
std::optional<std::string> LockFolder(int* error) {
  if (std::optional<std::string> runtime = AbsoluteEnvironment("XDG_RUNTIME_DIR");
      runtime && CheckOwnFolder(*runtime, true) == 0)
    return runtime;
  std::optional<std::string> state = AbsoluteEnvironment("XDG_STATE_HOME");
  if (!state) {
    std::optional<std::string> home = AbsoluteEnvironment("HOME");
    if (!home) {
      const passwd* account = getpwuid(geteuid());
      if (account && account->pw_dir && account->pw_dir[0] == '/') home = account->pw_dir;
    }
    if (!home) {
      *error = ENOENT;
      return std::nullopt;
    }
    state = *home + "/.local/state";
  }
  const std::string folder = *state + "/zarn";
  *error = MakeFolders(folder);
  if (*error == 0) *error = CheckOwnFolder(folder, true);
  if (*error != 0) return std::nullopt;
  return folder;
}

}  // namespace

std::unique_ptr<SingleInstanceLock> SingleInstanceLock::Acquire(const std::string& name,
                                                                bool* held_elsewhere, int* error) {
  bool elsewhere = false;
  int failure = 0;
  std::unique_ptr<SingleInstanceLock> lock;
  if (std::optional<std::string> folder = LockFolder(&failure)) {
    std::string file = *folder + "/";
    for (char c : name) file += (c == '/' || c == ' ') ? '_' : c;
    file += ".lock";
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
  if (error) *error = lock || elsewhere ? 0 : failure;
  return lock;
}

SingleInstanceLock::~SingleInstanceLock() { close(fd_); }

}  // namespace zarn::platform
