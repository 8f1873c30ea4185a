#include "platform/path_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <utility>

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

bool IsTrustedOwner(uid_t owner) { return owner == 0 || owner == geteuid(); }

// A link that no one but root or this process's user could have placed or changed: theirs, in
// a folder of theirs that no one else may write.
bool MayFollow(const struct stat& link, const struct stat& folder) {
  return IsTrustedOwner(link.st_uid) && IsTrustedOwner(folder.st_uid) &&
         (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// What a walk asked to tell finds of the folder open as fd, below folders that all let every
// account through (above): judged only then, for it may read an attribute of the folder.
bool JudgedOpen(bool tell, bool above, int fd, const struct stat& st) {
  return tell && above && LetsEveryoneThrough(fd, st.st_mode);
}

// One name still to walk; `completes` is the count of the path's own names that are walked
// once it is (0 for the names of a link's target but its last).
struct Step {
  std::string name;
  size_t completes = 0;
};

// Where the walk stands: a folder, what fstat said of it, whether the caller holds it (told of
// it through PrefixReached, or it is where the walk began from), and, when the walk tells, whether
// every folder so far let every account through.
struct Position {
  FolderRef folder;
  struct stat st {};
  bool held = false;
  bool open = false;
};

// The way into a folder entered from `here` (by `name`, or back at "/" after a link in it).
// pin: the caller holds the folders it is told of, and keeps the ways; a walk for nobody pins
// nothing (it would keep every folder of a deep path open).
ReachedFolder::Way WayFrom(const Position& here, bool pin, ReachedFolder::From from,
                           std::string name) {
  ReachedFolder::Way way;
  way.from = from;
  way.above = here.folder;
  if (pin && !here.held) way.pinned = here.folder;
  way.name = std::move(name);
  return way;
}

FolderRef MakeReached(int fd, const struct stat& st, ReachedFolder::Way way) {
  return std::make_shared<ReachedFolder>(fd, static_cast<uint64_t>(st.st_dev),
                                         static_cast<uint64_t>(st.st_ino), std::move(way));
}

int OpenRoot(bool tell, bool open_before, ReachedFolder::Way way, Position* here) {
  const int fd = open("/", kFolderFlags);
  if (fd < 0) return Errno();
  if (fstat(fd, &here->st) != 0) return CloseKeeping(fd, Errno());
  here->folder = MakeReached(fd, here->st, std::move(way));
  here->held = false;
  here->open = JudgedOpen(tell, open_before, fd, here->st);
  return 0;
}

void PushNames(const std::string& path, size_t completes, std::deque<Step>* rest) {
  std::vector<std::string> names = PathNames("/" + path);
  if (names.empty()) return;
  for (size_t i = names.size(); i-- > 0;) {
    rest->push_front(Step{std::move(names[i]), i + 1 == names.size() ? completes : 0});
  }
}

}  // namespace

ReachedFolder::~ReachedFolder() {
  if (fd_ >= 0) close(fd_);
}

int WalkedFolder::Release() {
  if (!folder_) return -1;
  const int fd = fcntl(folder_->fd(), F_DUPFD_CLOEXEC, 0);
  folder_.reset();
  return fd;
}

bool SameWay(const ReachedFolder& a, const ReachedFolder& b) {
  if (&a == &b) return true;
  const ReachedFolder::Way& x = a.way();
  const ReachedFolder::Way& y = b.way();
  if (a.device() != b.device() || a.inode() != b.inode() || x.from != y.from ||
      x.name != y.name || x.from == ReachedFolder::From::kUnknown) {
    return false;
  }
  if (x.from == ReachedFolder::From::kRoot) return true;
  const FolderRef above_a = x.above.lock();
  const FolderRef above_b = y.above.lock();
  if (!above_a || !above_b) return false;
  // Folders no path names are pinned by the folder below; each walk through a link opens its
  // own, so they are compared alike.
  return above_a == above_b || (x.pinned && y.pinned && SameWay(*above_a, *above_b));
}

bool IsWalkablePath(const std::string& posix) {
  return !posix.empty() && posix[0] == '/' && posix.find('\0') == std::string::npos;
}

std::vector<std::string> PathNames(const std::string& posix) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos <= posix.size()) {
    size_t end = posix.find('/', pos);
    if (end == std::string::npos) end = posix.size();
    if (end > pos) names.push_back(posix.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

int WalkNames(const FolderRef& from, const std::vector<std::string>& names, size_t first,
              bool tell_passage, const MakeMissingFolder& make_missing,
              const PrefixReached& reached, FolderRef* out, bool* open_on_the_way) {
  Position here;
  if (from) {
    if (fstat(from->fd(), &here.st) != 0) return Errno();
    here.folder = from;
    here.held = true;
    here.open = JudgedOpen(tell_passage, true, from->fd(), here.st);
  } else {
    first = 0;
    ReachedFolder::Way root;
    root.from = ReachedFolder::From::kRoot;
    if (int error = OpenRoot(tell_passage, true, std::move(root), &here)) return error;
  }
  const bool pin = static_cast<bool>(reached);
  std::deque<Step> rest;
  for (size_t i = first; i < names.size(); ++i) rest.push_back(Step{names[i], i + 1});
  auto complete = [&](size_t count) {
    if (count == 0 || !reached) return;
    FolderRef held = reached(count, here.folder);
    if (held) here.folder = std::move(held);
    here.held = true;
  };
  int hops = 0;
  int swaps = 0;
  while (!rest.empty()) {
    Step step = std::move(rest.front());
    rest.pop_front();
    const char* name = step.name.c_str();
    if (step.name == ".") {
      complete(step.completes);
      continue;
    }
    const int fd = here.folder->fd();
    int next = openat(fd, name, kFolderFlags);
    if (next < 0 && errno == ENOENT && make_missing && step.name != "..") {
      const int error = make_missing(fd, step.name);
      if (error != 0 && error != EEXIST) return error;
      next = openat(fd, name, kFolderFlags);
    }
    if (next < 0) {
      const int error = Errno();
      struct stat link {};
      if (fstatat(fd, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return error;
      if (S_ISDIR(link.st_mode) && (error == ENOTDIR || error == ELOOP)) {
        // A link a moment ago, a folder now: someone is exchanging the two.
        if (++swaps > kMaxSwaps) return ELOOP;
        rest.push_front(std::move(step));
        continue;
      }
      if (!S_ISLNK(link.st_mode)) return error;
      if (!MayFollow(link, here.st) || ++hops > kMaxLinkHops) return ELOOP;
      std::vector<char> target(static_cast<size_t>(link.st_size > 0 ? link.st_size : 255) + 2);
      const ssize_t n = readlinkat(fd, name, target.data(), target.size() - 1);
      if (n < 0) return Errno();
      if (static_cast<size_t>(n) >= target.size() - 1) return ENAMETOOLONG;
      const std::string text(target.data(), static_cast<size_t>(n));
      // The target's names stand for this one: the last of them completes what it would have.
      const size_t before = rest.size();
      PushNames(text, step.completes, &rest);
      if (!text.empty() && text[0] == '/') {
        ReachedFolder::Way way = WayFrom(here, pin, ReachedFolder::From::kLink, std::string());
        if (int root_error = OpenRoot(tell_passage, here.open, std::move(way), &here)) {
          return root_error;
        }
      }
      if (rest.size() == before) complete(step.completes);  // a target of "/" alone
      continue;
    }
    Position entered;
    if (fstat(next, &entered.st) != 0) return CloseKeeping(next, Errno());
    entered.folder = MakeReached(
        next, entered.st, WayFrom(here, pin, ReachedFolder::From::kName, std::move(step.name)));
    entered.open = JudgedOpen(tell_passage, here.open, next, entered.st);
    here = std::move(entered);
    complete(step.completes);
  }
  *out = std::move(here.folder);
  if (open_on_the_way) *open_on_the_way = here.open;
  return 0;
}

int ReachWithoutLinks(const std::string& posix_folder, FolderRef* out) {
  if (posix_folder.size() >= PATH_MAX) return ELOOP;
  open_how how{};
  how.flags = kFolderFlags & ~O_NOFOLLOW;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long opened = syscall(SYS_openat2, AT_FDCWD, posix_folder.c_str(), &how, sizeof how);
  if (opened >= 0) {
    const int fd = static_cast<int>(opened);
    struct stat st {};
    if (fstat(fd, &st) != 0) return CloseKeeping(fd, Errno());
    *out = MakeReached(fd, st, ReachedFolder::Way{});
    return 0;
  }
  const int error = Errno();
  // No openat2 (ENOSYS), flags it does not know (E2BIG, EINVAL), a race it gives up on, a path
  // longer than one call takes.
  return error == ENOSYS || error == E2BIG || error == EINVAL || error == EAGAIN ||
                 error == ENAMETOOLONG
             ? ELOOP
             : error;
}

namespace {

// *open: every folder on the way let every account through (false unless options tell it).
int ReachFolder(const std::string& posix_folder, const WalkOptions& options, FolderRef* out,
                bool* open) {
  *open = false;
  if (!IsWalkablePath(posix_folder)) return EINVAL;
  int error = ELOOP;
  if (!options.make_missing && !options.tell_passage) error = ReachWithoutLinks(posix_folder, out);
  if (error != ELOOP) return error;
  return WalkNames(nullptr, PathNames(posix_folder), 0, options.tell_passage,
                   options.make_missing, {}, out, open);
}

int ReachParent(const std::string& posix_path, const WalkOptions& options, FolderRef* folder,
                std::string* name, bool* open) {
  *open = false;
  if (!IsWalkablePath(posix_path)) return EINVAL;
  std::string path = posix_path;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  std::string last = path.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return EINVAL;
  if (int error = ReachFolder(slash == 0 ? "/" : path.substr(0, slash), options, folder, open)) {
    return error;
  }
  *name = std::move(last);
  return 0;
}

}  // namespace

int WalkToFolder(const std::string& posix_folder, WalkedFolder* out, const WalkOptions& options) {
  FolderRef folder;
  bool open = false;
  if (int error = ReachFolder(posix_folder, options, &folder, &open)) return error;
  *out = WalkedFolder(std::move(folder), open);
  return 0;
}

int WalkToParent(const std::string& posix_path, WalkedFolder* folder, std::string* name,
                 const WalkOptions& options) {
  FolderRef reached;
  bool open = false;
  if (int error = ReachParent(posix_path, options, &reached, name, &open)) return error;
  *folder = WalkedFolder(std::move(reached), open);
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

int OpenFileIn(const ReachedFolder& folder, const std::string& name, int* fd) {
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
  return 0;
}

int OpenWalkedFile(const std::string& posix_path, int* fd, bool* others_may_pass) {
  FolderRef folder;
  std::string name;
  WalkOptions options;
  options.tell_passage = others_may_pass != nullptr;
  bool open = false;
  if (int error = ReachParent(posix_path, options, &folder, &name, &open)) return error;
  // Walked from "/" just now: what the walk found of each folder is how they are at the open.
  if (int error = OpenFileIn(*folder, name, fd)) return error;
  if (others_may_pass) *others_may_pass = open;
  return 0;
}

}  // namespace zarn::platform
