#include "platform/folder_passage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>
#include <utility>

#include "platform/access_acl.h"

namespace zarn::platform {
namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t ChangedNs(const struct stat& st) {
  return static_cast<int64_t>(st.st_ctim.tv_sec) * kNsPerSecond + st.st_ctim.tv_nsec;
}

// File systems stamp a change with the kernel's coarse clock, cut to their own granularity
// (down to whole seconds): a change made later than what was found is stamped later than the
// status-change time found only when that time lies at least a second before the clock read
// ahead of the look. Status-change times at or before what this gives may be remembered.
int64_t SettledBefore() {
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0) return ReachedFolder::Memo::kNever;
  return static_cast<int64_t>(now.tv_sec) * kNsPerSecond + now.tv_nsec - kNsPerSecond;
}

// The folder as fstat found it (st) lets every account through.
bool OpenNow(const ReachedFolder& folder, const struct stat& st, int64_t settled_before) {
  if (!ModeLetsEveryoneThrough(st.st_mode)) return false;
  const int64_t changed = ChangedNs(st);
  std::atomic<int64_t>& no_acl_at = folder.memo().no_acl_at;
  if (no_acl_at.load(std::memory_order_relaxed) == changed) return true;
  if (HasExtendedAccessAcl(folder.fd())) return false;
  if (changed <= settled_before) no_acl_at.store(changed, std::memory_order_relaxed);
  return true;
}

// The folder (st) still stands under the name of its way in the folder above (above_st).
bool StillPlaced(const ReachedFolder& folder, const struct stat& st, const ReachedFolder& above,
                 const struct stat& above_st, int64_t settled_before) {
  const std::string& name = folder.way().name;
  // ".." names where the folder above now stands, which moves without that folder changing.
  const bool rememberable = name != "..";
  const int64_t above_changed = ChangedNs(above_st);
  std::atomic<int64_t>& placed_at = folder.memo().placed_at;
  if (rememberable && placed_at.load(std::memory_order_relaxed) == above_changed) return true;
  struct stat entry {};
  if (fstatat(above.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 ||
      entry.st_dev != st.st_dev || entry.st_ino != st.st_ino) {
    return false;
  }
  if (rememberable && above_changed <= settled_before) {
    placed_at.store(above_changed, std::memory_order_relaxed);
  }
  return true;
}

}  // namespace

bool ModeLetsEveryoneThrough(uint32_t mode) {
  constexpr uint32_t kEveryoneSearches = 0111;
  return (mode & kEveryoneSearches) == kEveryoneSearches;
}

bool LetsEveryoneThrough(int folder_fd, uint32_t mode) {
  // The bits first: the attribute is read only where they leave the folder open.
  return ModeLetsEveryoneThrough(mode) && !HasExtendedAccessAcl(folder_fd);
}

WayPassage JudgeWayNow(const ReachedFolder& folder) {
  const int64_t settled_before = SettledBefore();  // before any look
  const ReachedFolder* at = &folder;
  FolderRef above;  // keeps the folder judged next while it is
  struct stat st {};
  if (fstat(at->fd(), &st) != 0) return WayPassage::kUnknown;
  for (;;) {
    if (st.st_nlink == 0) return WayPassage::kUnknown;  // removed since it was reached
    // A folder closed now closes the way, wherever it stands.
    if (!OpenNow(*at, st, settled_before)) return WayPassage::kClosed;
    const ReachedFolder::Way& way = at->way();
    if (way.from == ReachedFolder::From::kRoot) return WayPassage::kOpen;
    if (way.from == ReachedFolder::From::kUnknown) return WayPassage::kUnknown;
    FolderRef next = way.pinned ? way.pinned : way.above.lock();
    struct stat next_st {};
    if (!next || fstat(next->fd(), &next_st) != 0) return WayPassage::kUnknown;
    // After a link the way goes on in the folder that holds it; the link itself is root's, in
    // a folder only root may write (path_walk.h), so it still leads where it led.
    if (way.from == ReachedFolder::From::kName &&
        !StillPlaced(*at, st, *next, next_st, settled_before)) {
      return WayPassage::kUnknown;
    }
    above = std::move(next);
    at = above.get();
    st = next_st;
  }
}

bool WayLetsEveryoneThroughNow(const ReachedFolder& folder, const std::string& posix_folder) {
  const WayPassage way = JudgeWayNow(folder);
  if (way != WayPassage::kUnknown) return way == WayPassage::kOpen;
  WalkOptions tell;
  tell.tell_passage = true;
  WalkedFolder walked;
  struct stat st {};
  return WalkToFolder(posix_folder, &walked, tell) == 0 && walked.others_may_pass() &&
         fstat(walked.fd(), &st) == 0 && static_cast<uint64_t>(st.st_dev) == folder.device() &&
         static_cast<uint64_t>(st.st_ino) == folder.inode();
}

}  // namespace zarn::platform
