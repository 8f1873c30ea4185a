#include "platform/sqlite_file_guard.h"

#include <fcntl.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "platform/shared_file_open.h"

namespace zarn::platform {
namespace {

bool IsCompanionName(std::string_view path) {
  for (std::string_view suffix : {"-journal", "-wal", "-shm"})
    if (path.size() > suffix.size() && path.substr(path.size() - suffix.size()) == suffix) return true;
  return false;
}

// 0 when the file SQLite opened (fd, flags) may be used under the rule, else an errno value.
int CheckOpened(int fd, const char* path, int flags) {
  struct stat info {};
  int error = fstat(fd, &info) != 0 ? errno : 0;
  if (!error && !S_ISDIR(info.st_mode) && !S_ISCHR(info.st_mode))
    error = CheckSharedFileAt(info, path, FileOwner::kProcessOrGroup);
  if (!error && !(flags & O_NONBLOCK) && fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
  return error;
}

// The unix VFS calls this in place of open(2).
int GuardedOpen(const char* path, int flags, int mode) {
  // A journal left by a writer of the group stays for its rollback; anything else goes.
  if (IsCompanionName(path)) FreeSharedName(path, FileOwner::kProcessOrGroup, nullptr);
  for (int look = 1;; ++look) {
    const int fd = open(path, flags | O_NOFOLLOW | O_NONBLOCK, static_cast<mode_t>(mode));
    if (fd < 0) return fd;
    const int error = CheckOpened(fd, path, flags);
    if (!error) return fd;
    close(fd);
    // ENOENT: opened just before another writer's file was renamed onto the name.
    if (error != ENOENT || look == kLookUpsOfAReplacedName) {
      errno = error;
      return -1;
    }
    sched_yield();
  }
}

}  // namespace

bool GuardSqliteFiles() {
  static const bool guarded = [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    return vfs && vfs->iVersion >= 3 && vfs->xSetSystemCall &&
           vfs->xSetSystemCall(vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(&GuardedOpen)) == SQLITE_OK;
  }();
  return guarded;
}

}  // namespace zarn::platform
