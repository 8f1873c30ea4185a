#include "platform/held_folders.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/folder_passage.h"

namespace zarn::platform {
namespace {

int Errno() { return errno ? errno : EIO; }

// Never more than a sixteenth of the descriptors the process may open.
size_t BoundedCapacity(size_t capacity) {
  rlimit limit{};
  if (capacity == 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return capacity;
  }
  return std::min<size_t>(capacity, std::max<rlim_t>(limit.rlim_cur / 16, 1));
}

// The form the held folders are keyed by: "/" and the names, no name empty ("/a//b/" is "/a/b").
// A view of posix when it has that form already, else of *storage.
std::string_view Normalized(const std::string& posix, std::string* storage) {
  if (posix.size() == 1 || (posix.back() != '/' && posix.find("//") == std::string::npos)) {
    return posix;
  }
  storage->clear();
  for (const std::string& name : PathNames(posix)) (*storage += '/') += name;
  if (storage->empty()) *storage = "/";
  return *storage;
}

std::string_view ParentOf(std::string_view path) {
  const size_t cut = path.rfind('/');
  return cut == 0 ? std::string_view("/") : path.substr(0, cut);
}

size_t NamesIn(std::string_view path) {
  return path == "/" ? 0 : static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

bool IsBelow(std::string_view path, std::string_view folder) {
  if (folder == "/") return true;
  return path.size() >= folder.size() && path.compare(0, folder.size(), folder) == 0 &&
         (path.size() == folder.size() || path[folder.size()] == '/');
}

bool IsUsableAnswer(int error, const struct statx& s) {
  return error == 0 && (S_ISREG(s.stx_mode) || S_ISDIR(s.stx_mode));
}

}  // namespace

HeldFolders::HeldFolders(size_t capacity) : capacity_(BoundedCapacity(capacity)) {}

HeldFolders::~HeldFolders() = default;

int HeldFolders::ReachFolder(std::string_view folder, bool tell_passage, bool fresh,
                             FolderRef* out, bool* used_held, bool* walked_open) {
  *used_held = false;
  if (walked_open) *walked_open = false;
  // The nearest held folder on the way; to tell passage, one whose way is known.
  FolderRef from;
  std::string_view from_path;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (std::string_view at = folder; !fresh && !index_.empty(); at = ParentOf(at)) {
      auto found = index_.find(at);
      if (found != index_.end() &&
          (!tell_passage || found->second->folder->way().from != ReachedFolder::From::kUnknown)) {
        if (!from) {
          from = found->second->folder;
          from_path = at;
        }
        entries_.splice(entries_.begin(), entries_, found->second);
        // The folders above it stay held at least as long as those walked to below it: the way
        // to those is judged through them at every open.
        if (!tell_passage || from_path.size() == folder.size()) break;
      }
      if (at == "/") break;
    }
  }
  if (from && from_path.size() == folder.size()) {
    *out = std::move(from);
    *used_held = true;
    return 0;
  }
  // Nothing held on the way: one call, where no link stands and the path is short enough. Not
  // when asked afresh: the walk tells how far the path still leads.
  if (!tell_passage && !from && !fresh) {
    FolderRef quick;
    const int error = ReachWithoutLinks(std::string(folder), &quick);
    if (error == 0) {
      if (capacity_ != 0) quick = Hold(folder, quick);
      *out = std::move(quick);
      return 0;
    }
    if (error != ELOOP) return error;
  }
  *used_held = from != nullptr;
  const std::vector<std::string> names = PathNames(std::string(folder));
  const size_t first = from ? NamesIn(from_path) : 0;
  size_t reached = first;
  std::string prefix(from ? from_path : std::string_view());
  // From "/" a walk asked to tell judges each folder as it goes; from a held folder, nothing.
  const int error = WalkNames(
      from, names, first, tell_passage && !from, {},
      [&](size_t k, const FolderRef& folder_reached) {
        for (; reached < k; ++reached) (prefix += '/') += names[reached];
        return capacity_ != 0 ? Hold(prefix, folder_reached) : folder_reached;
      },
      out, from ? nullptr : walked_open);
  if (error == 0) return 0;
  if (*used_held) return ReachFolder(folder, tell_passage, true, out, used_held, walked_open);
  // What was held further along this path is no longer there.
  for (std::string_view at = folder; capacity_ != 0 && NamesIn(at) > reached; at = ParentOf(at)) {
    Drop(at);
  }
  return error;
}

int HeldFolders::Reach(const std::string& posix_folder, FolderRef* out, bool tell_passage) {
  if (!IsWalkablePath(posix_folder)) return EINVAL;
  std::string storage;
  bool used_held = false;
  return ReachFolder(Normalized(posix_folder, &storage), tell_passage, false, out, &used_held,
                     nullptr);
}

int HeldFolders::StatEntry(const std::string& posix_path, unsigned mask, struct statx* out) {
  if (!IsWalkablePath(posix_path)) return EINVAL;
  std::string storage;
  const std::string_view path = Normalized(posix_path, &storage);
  if (path == "/") return statx(AT_FDCWD, "/", 0, mask, out) != 0 ? Errno() : 0;
  const std::string name(path.substr(path.rfind('/') + 1));
  if (name == "." || name == "..") return EINVAL;
  for (bool fresh : {false, true}) {
    FolderRef folder;
    bool used_held = false;
    int error = ReachFolder(ParentOf(path), false, fresh, &folder, &used_held, nullptr);
    if (error == 0) {
      error = statx(folder->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, mask, out) != 0 ? Errno() : 0;
    }
    if (!used_held || IsUsableAnswer(error, *out)) return error;
  }
  return EIO;  // not reached: the second round walks afresh
}

int HeldFolders::OpenFile(const std::string& posix_path, int* fd, bool* others_may_pass,
                          FolderRef* opened_in) {
  if (!IsWalkablePath(posix_path)) return EINVAL;
  std::string storage;
  const std::string_view path = Normalized(posix_path, &storage);
  const std::string name(path.substr(path.rfind('/') + 1));
  if (path == "/" || name == "." || name == "..") return EINVAL;
  const bool tell = others_may_pass != nullptr;
  for (bool fresh : {false, true}) {
    FolderRef folder;
    bool used_held = false;
    bool pass = false;
    int error = ReachFolder(ParentOf(path), tell, fresh, &folder, &used_held, &pass);
    if (error == 0 && tell && used_held) {
      // Walked from "/" just now, each folder was judged as the walk went; through held
      // folders, each on the way is judged as it is now, or walked to again.
      const WayPassage way = JudgeWayNow(*folder);
      if (way == WayPassage::kUnknown) continue;
      pass = way == WayPassage::kOpen;
    }
    if (error == 0) error = OpenFileIn(*folder, name, fd);
    if (error == 0 && tell) *others_may_pass = pass;
    if (error == 0 && opened_in) *opened_in = std::move(folder);
    if (error == 0 || !used_held) return error;
  }
  return EIO;  // not reached: the second round walks afresh
}

int HeldFolders::OpenListing(const std::string& posix_folder, int* fd) {
  if (!IsWalkablePath(posix_folder)) return EINVAL;
  std::string storage;
  const std::string_view path = Normalized(posix_folder, &storage);
  for (bool fresh : {false, true}) {
    FolderRef folder;
    bool used_held = false;
    int error = ReachFolder(path, false, fresh, &folder, &used_held, nullptr);
    if (error == 0) {
      const int opened = openat(folder->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      struct stat st {};
      if (opened < 0) {
        error = Errno();
      } else if (fstat(opened, &st) != 0 || st.st_nlink == 0) {
        // Removed since it was reached: it lists as empty, which says nothing of the path.
        error = st.st_nlink == 0 ? ENOENT : Errno();
        close(opened);
      } else {
        *fd = opened;
        return 0;
      }
    }
    if (!used_held) return error;
  }
  return EIO;  // not reached: the second round walks afresh
}

void HeldFolders::Forget(const std::string& posix_folder) {
  std::string storage;
  const std::string_view folder = Normalized(posix_folder, &storage);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (IsBelow(it->path, folder)) {
      index_.erase(it->path);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

void HeldFolders::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  index_.clear();
  entries_.clear();
}

size_t HeldFolders::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

FolderRef HeldFolders::Hold(std::string_view path, const FolderRef& folder) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(path);
  if (found != index_.end()) {
    // The same folder reached the same way stays: the ways of the folders held below it go
    // through it.
    if (!SameWay(*found->second->folder, *folder)) found->second->folder = folder;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->folder;
  }
  entries_.push_front(Entry{std::string(path), folder});
  index_.emplace(entries_.front().path, entries_.begin());
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().path);
    entries_.pop_back();
  }
  return folder;
}

void HeldFolders::Drop(std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(path);
  if (found == index_.end()) return;
  const auto entry = found->second;
  index_.erase(found);
  entries_.erase(entry);
}

HeldFolders& UnheldFolders() {
  static HeldFolders* none = new HeldFolders(0);
  return *none;
}

}  // namespace zarn::platform
