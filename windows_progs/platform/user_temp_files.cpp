#include "platform/user_temp_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace zarn::platform {
namespace {

bool IsPrivateFolder(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> UserTempFolder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    if (IsPrivateFolder(runtime)) return std::string(runtime);
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  const std::string folder = base + "/zarn-" + std::to_string(geteuid());
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!IsPrivateFolder(folder)) return std::nullopt;
  return folder;
}

int CreateUserTempFile(const std::string& suffix, const std::string& contents,
                       std::string* posix_path) {
  std::optional<std::string> folder = UserTempFolder();
  if (!folder) return EACCES;
  std::string name = *folder + "/zarnXXXXXX" + suffix;
  int fd = mkostemps(name.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
  if (fd < 0) return errno;
  int error = fchmod(fd, 0600) != 0 ? errno : 0;
  size_t done = 0;
  while (error == 0 && done < contents.size()) {
    ssize_t n = write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) error = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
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
    if (name.size() != 10 + suffix.size() || name.compare(0, 4, "zarn") != 0 ||
        name.compare(10, std::string::npos, suffix) != 0)
      continue;
    struct stat st {};
    if (fstatat(dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    if (unlinkat(dirfd(dir), name.c_str(), 0) == 0) removed.push_back(name);
  }
  closedir(dir);
  return removed;
}

}  // namespace zarn::platform
