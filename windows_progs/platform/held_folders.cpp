#include "platform/held_folders.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

// The path the first count names lead to, in the form the held folders are keyed by.
std::string PrefixPath(const std::vector<std::string>& names, size_t count) {
  if (count == 0) return "/";
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    path += '/';
    path += names[i];
  }
  return path;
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

int HeldFolders::ReachNames(const std::vector<std::string>& names, size_t count,
                            bool tell_passage, bool fresh, FolderRef* out, bool* used_held) {
  *used_held = false;
  // The nearest held folder on the way, and how many names lead to it.
  FolderRef from;
  size_t first = 0;
  bool passage_known = true;
  uint64_t epoch = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    epoch = epoch_;
    std::string path = PrefixPath(names, count);
    for (size_t k = count; !fresh && !index_.empty(); --k) {
      auto found = index_.find(path);
      if (found != index_.end() && (!tell_passage || found->second->passage_epoch == epoch_)) {
        from = found->second->folder;
        first = k;
        passage_known = found->second->passage_epoch == epoch_;
        entries_.splice(entries_.begin(), entries_, found->second);
        break;
      }
      if (k == 0) break;
      path.resize(path.size() - names[k - 1].size() - 1);
      if (path.empty()) path = "/";
    }
  }
  if (from && first == count) {
    *out = std::move(from);
    *used_held = true;
    return 0;
  }
  const std::vector<std::string> way(names.begin(), names.begin() + static_cast<long>(count));
  // Nothing held on the way: one call, where no link stands and the path is short enough. Not
  // when asked afresh: the walk tells how far the path still leads.
  if (!tell_passage && first == 0 && !fresh) {
    const std::string path = PrefixPath(way, count);
    FolderRef quick;
    const int error = ReachWithoutLinks(path, &quick);
    if (error == 0) {
      if (capacity_ != 0) Hold(path, quick, 0);
      *out = std::move(quick);
      return 0;
    }
    if (error != ELOOP) return error;
  }
  *used_held = first > 0;
  // A walk not asked to tell judges no passage.
  const uint64_t held_epoch = tell_passage && passage_known ? epoch : 0;
  size_t reached = first;
  std::string prefix = first > 0 ? PrefixPath(way, first) : std::string();
  const int error = WalkNames(
      first > 0 ? from : nullptr, way, first, tell_passage, {},
      [&](size_t k, const FolderRef& folder) {
        for (; reached < k; ++reached) (prefix += '/') += way[reached];
        if (capacity_ != 0) Hold(prefix, folder, held_epoch);
      },
      out);
  if (error == 0) return 0;
  if (*used_held) return ReachNames(names, count, tell_passage, true, out, used_held);
  // What was held further along this path is no longer there.
  for (size_t k = count; k > reached && capacity_ != 0; --k) Drop(PrefixPath(way, k));
  return error;
}

int HeldFolders::ReachParent(const std::string& posix_path, bool tell_passage, bool fresh,
                             FolderRef* out, std::string* name, bool* used_held) {
  if (!IsWalkablePath(posix_path)) return EINVAL;
  std::vector<std::string> names = PathNames(posix_path);
  if (names.empty() || names.back() == "." || names.back() == "..") return EINVAL;
  if (int error = ReachNames(names, names.size() - 1, tell_passage, fresh, out, used_held)) {
    return error;
  }
  *name = std::move(names.back());
  return 0;
}

int HeldFolders::Reach(const std::string& posix_folder, FolderRef* out, bool tell_passage) {
  if (!IsWalkablePath(posix_folder)) return EINVAL;
  const std::vector<std::string> names = PathNames(posix_folder);
  bool used_held = false;
  return ReachNames(names, names.size(), tell_passage, false, out, &used_held);
}

int HeldFolders::StatEntry(const std::string& posix_path, unsigned mask, struct statx* out) {
  if (!IsWalkablePath(posix_path)) return EINVAL;
  if (PathNames(posix_path).empty()) return statx(AT_FDCWD, "/", 0, mask, out) != 0 ? Errno() : 0;
  bool fresh = false;
  for (;;) {
    FolderRef folder;
    std::string name;
    bool used_held = false;
    int error = ReachParent(posix_path, false, fresh, &folder, &name, &used_held);
    if (error == 0) {
      error = statx(folder->fd(), name.c_str(), AT_SYMLINK_NOFOLLOW, mask, out) != 0 ? Errno() : 0;
    }
    if (!used_held || fresh || IsUsableAnswer(error, *out)) return error;
    fresh = true;
  }
}

int HeldFolders::OpenFile(const std::string& posix_path, int* fd, bool* others_may_pass) {
  bool fresh = false;
  for (;;) {
    FolderRef folder;
    std::string name;
    bool used_held = false;
    int error =
        ReachParent(posix_path, others_may_pass != nullptr, fresh, &folder, &name, &used_held);
    if (error == 0) error = OpenFileIn(*folder, name, fd, others_may_pass);
    if (error == 0 || !used_held || fresh) return error;
    fresh = true;
  }
}

int HeldFolders::OpenListing(const std::string& posix_folder, int* fd) {
  if (!IsWalkablePath(posix_folder)) return EINVAL;
  const std::vector<std::string> names = PathNames(posix_folder);
  bool fresh = false;
  for (;;) {
    FolderRef folder;
    bool used_held = false;
    int error = ReachNames(names, names.size(), false, fresh, &folder, &used_held);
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
    if (!used_held || fresh) return error;
    fresh = true;
  }
}

void HeldFolders::RefreshPassage() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++epoch_;
}

void HeldFolders::Forget(const std::string& posix_folder) {
  const std::vector<std::string> names = PathNames(posix_folder);
  const std::string folder = PrefixPath(names, names.size());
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

void HeldFolders::Hold(std::string path, const FolderRef& folder, uint64_t passage_epoch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(path);
  if (found != index_.end()) {
    found->second->folder = folder;
    found->second->passage_epoch = passage_epoch;
    entries_.splice(entries_.begin(), entries_, found->second);
    return;
  }
  entries_.push_front(Entry{std::move(path), folder, passage_epoch});
  index_.emplace(entries_.front().path, entries_.begin());
  while (entries_.size() > capacity_) {
    index_.erase(entries_.back().path);
    entries_.pop_back();
  }
}

HeldFolders& UnheldFolders() {
  static HeldFolders* none = new HeldFolders(0);
  return *none;
}

void HeldFolders::Drop(std::string_view path) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = index_.find(path);
  if (found == index_.end()) return;
  const auto entry = found->second;
  index_.erase(found);
  entries_.erase(entry);
}

}  // namespace zarn::platform
