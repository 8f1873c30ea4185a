#include "platform/path_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <utility>
#include <vector>

#include "platform/folder_passage.h"

namespace zarn::platform {
namespace {

// Links resolved in one walk before it gives up, as the kernel does.
constexpr int kMaxLinkHops = 40;
// Looks again at a name that changed from link to folder while it was opened, before the walk
// counts it as a link.
constexpr int kMaxSwaps = 8;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

int Errno() { return errno ? errno : EIO; }

int CloseKeeping(int fd, int error) {
  close(fd);
  return error;
}

bool IsUsable(const std::string& posix) {
  return !posix.empty() && posix[0] == '/' && posix.find('\0') == std::string::npos;
}

void SplitInto(const std::string& path, std::deque<std::string>* out, bool front) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    if (end > pos) parts.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  out->insert(front ? out->begin() : out->end(), parts.begin(), parts.end());
}

bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// A link that no one but root or this process's user could have placed or changed: theirs, in
// a folder of theirs that no one else may write.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  return IsTrustedOwner(link.st_uid) && IsTrustedOwner(folder.st_uid) &&
         (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// "/" as the walk's current folder.
int OpenRoot(int* fd, struct stat* st) {
  *fd = open("/", kFolderFlags);
  if (*fd < 0) return Errno();
  return fstat(*fd, st) != 0 ? CloseKeeping(*fd, Errno()) : 0;
}

// The folder by one openat2 that refuses every link: 0, ELOOP when a link stands on the path
// (or the kernel cannot say), or the error of the path itself.
int OpenWithoutLinks(const std::string& posix_folder, int* fd) {
  open_how how{};
  how.flags = kFolderFlags & ~O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long opened = syscall(SYS_openat2, AT_FDCWD, posix_folder.c_str(), &how, sizeof how);
  if (opened >= 0) {
    *fd = static_cast<int>(opened);
    return 0;
  }
  const int error = Errno();
  // No openat2 (ENOSYS), flags it does not know (E2BIG, EINVAL), a race it gives up on.
  return error == ENOSYS || error == E2BIG || error == EINVAL || error == EAGAIN ? ELOOP : error;
}

}  // namespace

// The walk itself, with WalkedFolder's insides.
class FolderWalk {
 public:
  static int Reach(const std::string& posix_folder, const WalkOptions& options,
                   WalkedFolder* out) {
    if (!IsUsable(posix_folder)) return EINVAL;
    if (!options.make_missing && !options.tell_passage) {
      int fd = -1;
      const int error = OpenWithoutLinks(posix_folder, &fd);
      if (error != ELOOP) {
        if (error == 0) Keep(fd, false, out);
        return error;
      }
    }
    return Walk(posix_folder, options.make_missing, options.tell_passage, out);
  }

 private:
  static void Keep(int fd, bool others_may_pass, WalkedFolder* out) {
    *out = WalkedFolder();
    out->fd_ = fd;
    out->others_may_pass_ = others_may_pass;
  }
  static int Walk(const std::string& posix_folder, const MakeMissingFolder& make_missing,
                  bool tell_passage, WalkedFolder* out);
};

WalkedFolder::~WalkedFolder() {
  if (fd_ >= 0) close(fd_);
}

WalkedFolder::WalkedFolder(WalkedFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), others_may_pass_(other.others_may_pass_) {}

WalkedFolder& WalkedFolder::operator=(WalkedFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    others_may_pass_ = other.others_may_pass_;
  }
  return *this;
}

int WalkedFolder::Release() { return std::exchange(fd_, -1); }

int FolderWalk::Walk(const std::string& posix_folder, const MakeMissingFolder& make_missing,
                     bool tell_passage, WalkedFolder* out) {
  std::deque<std::string> rest;
  SplitInto(posix_folder, &rest, false);
  int fd = -1;
  struct stat here {};
  if (int error = OpenRoot(&fd, &here)) return error;
  // Judged only when asked: it may read an attribute of each folder.
  bool pass = tell_passage && LetsEveryoneThrough(fd, here.st_mode);
  int hops = 0;
  int swaps = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name == ".") continue;
    int next = openat(fd, name.c_str(), kFolderFlags);
    if (next < 0 && errno == ENOENT && make_missing && name != "..") {
      const int error = make_missing(fd, name);
      if (error != 0 && error != EEXIST) return CloseKeeping(fd, error);
      next = openat(fd, name.c_str(), kFolderFlags);
    }
    if (next < 0) {
      const int error = Errno();
      struct stat link {};
      if (fstatat(fd, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
        return CloseKeeping(fd, error);
      }
      if (S_ISDIR(link.st_mode) && (error == ENOTDIR || error == ELOOP)) {
        // A link a moment ago, a folder now: someone is exchanging the two.
        if (++swaps > kMaxSwaps) return CloseKeeping(fd, ELOOP);
        rest.push_front(name);
        continue;
      }
      if (!S_ISLNK(link.st_mode)) return CloseKeeping(fd, error);
      if (!MayFollow(link, here) || ++hops > kMaxLinkHops) return CloseKeeping(fd, ELOOP);
      std::vector<char> target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
      const ssize_t n = readlinkat(fd, name.c_str(), target.data(), target.size() - 1);
      if (n < 0) return CloseKeeping(fd, Errno());
      if (static_cast<size_t>(n) >= target.size() - 1) return CloseKeeping(fd, ENAMETOOLONG);
      const std::string text(target.data(), static_cast<size_t>(n));
      SplitInto(text, &rest, true);
      if (!text.empty() && text[0] == '/') {
        close(fd);
        if (int root_error = OpenRoot(&fd, &here)) return root_error;
        pass = pass && LetsEveryoneThrough(fd, here.st_mode);
      }
      continue;
    }
    struct stat st {};
    if (fstat(next, &st) != 0) {
      CloseKeeping(next, 0);
      return CloseKeeping(fd, Errno());
    }
    close(fd);
    fd = next;
    here = st;
    pass = pass && LetsEveryoneThrough(fd, here.st_mode);
  }
  Keep(fd, pass, out);
  return 0;
}

int WalkToFolder(const std::string& posix_folder, WalkedFolder* out, const WalkOptions& options) {
  return FolderWalk::Reach(posix_folder, options, out);
}

int WalkToParent(const std::string& posix_path, WalkedFolder* folder, std::string* name,
                 const WalkOptions& options) {
  if (!IsUsable(posix_path)) return EINVAL;
  std::string path = posix_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string last = path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return EINVAL;
  if (int error = WalkToFolder(slash == 0 ? "/" : path.substr(0, slash), folder, options)) {
    return error;
  }
  *name = std::move(last);
  return 0;
}

int OpenWalkedFolder(const std::string& posix_folder, int* fd) {
  WalkedFolder folder;
  if (int error = WalkToFolder(posix_folder, &folder)) return error;
  const int opened = openat(folder.fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (opened < 0) return Errno();
  *fd = opened;
  return 0;
}

int OpenWalkedFile(const std::string& posix_path, int* fd, bool* others_may_pass) {
  WalkedFolder folder;
  std::string name;
  WalkOptions options;
  options.tell_passage = others_may_pass != nullptr;
  if (int error = WalkToParent(posix_path, &folder, &name, options)) return error;
  // A descriptor that opens nothing names what lies there now; only a regular file is then
  // opened, through it, so that nothing put under the name in between is ever opened.
  const int named = openat(folder.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (named < 0) return Errno();
  struct stat st {};
  if (fstat(named, &st) != 0) return CloseKeeping(named, Errno());
  if (!S_ISREG(st.st_mode)) {
    return CloseKeeping(named, S_ISLNK(st.st_mode) ? ELOOP : S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
  }
  const int opened =
      open(("/proc/self/fd/" + std::to_string(named)).c_str(), O_RDONLY | O_CLOEXEC);
  if (opened < 0) return CloseKeeping(named, Errno());
  close(named);
  *fd = opened;
  if (others_may_pass) *others_may_pass = folder.others_may_pass();
  return 0;
}

}  // namespace zarn::platform
