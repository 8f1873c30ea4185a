/*
 * Finds or makes a private folder for the effective user, and creates, removes and sweeps uniquely
 * named files in it. Each file call asks UserTempFolder afresh, so nothing about the folder is
 * cached, and a folder that has since become shared or foreign is refused at that call.
 */
#include "platform/user_temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zarn::platform {
namespace {

std::optional<std::string> AbsoluteEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value counts as absent.
  if (!value || *value != '/') return std::nullopt;
  return std::string(value);
}

// 0 when path is a folder of this user that no one else may use.
int CheckOwnFolder(const std::string& path) {
  struct stat st {};
  // lstat, not stat: a symbolic link in the folder's place is not followed and fails the folder
  // test with ENOTDIR.
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) return EPERM;
  return 0;
}

// Makes every missing folder of path, each 0700; 0 or an errno value.
int MakeFolders(const std::string& path) {
  // Starts past the leading slash, so for "/a/b/zarn" it makes "/a", then "/a/b", then the whole
  // path, where npos ends the loop. An existing entry of any kind passes here; the caller's
  // CheckOwnFolder rejects a non-folder at the end.
  for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string part = path.substr(0, slash);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    if (slash == std::string::npos) return 0;
  }
}

}  // namespace

std::optional<std::string> UserTempFolder(int* error) {
  int failure = 0;
  if (!error) error = &failure;
  *error = 0;
  // A runtime folder that fails the check is skipped without an error, and the state folder is
  // used instead.
  if (std::optional<std::string> runtime = AbsoluteEnvironment("XDG_RUNTIME_DIR");
      runtime && CheckOwnFolder(*runtime) == 0)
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
  // Only the last folder is checked; parents made or found on the way are not.
  if (*error == 0) *error = CheckOwnFolder(folder);
  if (*error != 0) return std::nullopt;
  return folder;
}

int CreateUserTempFile(const std::string& suffix, const std::string& contents,
                       std::string* posix_path) {
  std::optional<std::string> folder = UserTempFolder();
  if (!folder) return EACCES;
  std::string name = *folder + "/zarnXXXXXX" + suffix;
  // The suffix length tells mkostemps where the six X's end. It fills them in and creates the file
  // exclusively, so an existing name is never reused.
  int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fchmod(fd, 0600) != 0 ? errno : 0;
  size_t done = 0;
  while (error == 0 && done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes becomes EIO, so the loop cannot spin forever.
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  // A close failure is reported only when nothing failed before it, so the first error is the one
  // returned.
  if (close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    unlink(name.c_str());
    return error;
  }
  *posix_path = name;
  return 0;
}

int RemoveUserTempFile(const std::string& posix_path) {
  return unlink(posix_path.c_str()) == 0 ? 0 : errno;
}

std::vector<std::string> RemoveStaleUserTempFiles(const std::string& suffix) {
  std::vector<std::string> removed;
  std::optional<std::string> folder = UserTempFolder();
  if (!folder) return removed;
  DIR* dir = opendir(folder->c_str());
  if (!dir) return removed;
  while (dirent* entry = readdir(dir)) {
    const std::string name = entry->d_name;
    // The length must be 10 plus the suffix: "zarn", six filled characters, then the suffix. With
    // ".reg" only 14-character names pass, which also excludes "." and "..".
    if (name.size() != 10 + suffix.size() || name.compare(0, 4, "zarn") != 0 ||
        name.compare(10, std::string::npos, suffix) != 0)
      continue;
    struct stat st {};
    // AT_SYMLINK_NOFOLLOW reports a link as a link, so it fails S_ISREG and is kept.
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) removed.push_back(name);
  }
  closedir(dir);
  return removed;
}

}  // namespace zarn::platform
