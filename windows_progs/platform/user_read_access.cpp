#include "platform/user_read_access.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>

#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

// faccessat2 with AT_EACCESS for the calling thread's file-system identity.
int MayAccess(const std::string& posix) {
  if (syscall(SYS_faccessat2, AT_FDCWD, posix.c_str(), R_OK, AT_EACCESS) == 0) return 0;
  return errno ? errno : EIO;
}

int CheckOne(std::string posix) {
  int error = MayAccess(posix);
  // Gone (a component missing or no longer a folder): the nearest folder above that exists
  // decides. The trailing "/" makes a file in a folder's place answer ENOTDIR.
  while (error == ENOENT || error == ENOTDIR) {
    const size_t slash = posix.find_last_of('/');
    if (slash == std::string::npos) return error;
    posix.resize(slash);
    error = MayAccess(posix + "/");
  }
  return error;
}

}  // namespace

std::vector<int> CheckUserCouldRead(const UserIdentity& user,
                                    const std::vector<std::string_view>& paths) {
  std::vector<int> result(paths.size(), 0);
  if (user.uid == 0) return result;
  ScopedFileIdentity identity(user);
  for (size_t i = 0; i < paths.size(); ++i) {
    std::optional<std::string> posix;
    if (paths[i].find('\0') == std::string_view::npos) posix = ToPosixPath(paths[i]);
    if (!identity.ok()) {
      result[i] = EPERM;
    } else if (!posix || posix->empty() || (*posix)[0] != '/') {
      result[i] = EINVAL;
    } else {
      result[i] = CheckOne(std::move(*posix));
    }
  }
  return result;
}

}  // namespace zarn::platform
