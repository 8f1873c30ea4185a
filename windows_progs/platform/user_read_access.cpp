#include "platform/user_read_access.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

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
  // Converted first: nothing but the checks runs with the user's identity.
  std::vector<std::optional<std::string>> posix;
  posix.reserve(paths.size());
  for (std::string_view path : paths) {
    if (path.find('\0') != std::string_view::npos) {
      posix.emplace_back();
      continue;
    }
    std::optional<std::string> p = ToPosixPath(path);
    posix.push_back(p && !p->empty() && (*p)[0] == '/' ? p : std::nullopt);
  }
  ScopedFileIdentity identity(user);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!identity.ok()) {
      result[i] = EPERM;
    } else {
      result[i] = posix[i] ? CheckOne(*posix[i]) : EINVAL;
    }
  }
  return result;
}

}  // namespace zarn::platform
