#include "platform/user_identity.h"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace zarn::platform {
namespace {

// The raw calls act on the calling thread alone; the C library's wrappers of some of them
// (setgroups) would change every thread of the process.
uint32_t SetFsUid(uint32_t uid) { return static_cast<uint32_t>(syscall(SYS_setfsuid, uid)); }
uint32_t SetFsGid(uint32_t gid) { return static_cast<uint32_t>(syscall(SYS_setfsgid, gid)); }
uint32_t CurrentFsUid() { return SetFsUid(static_cast<uint32_t>(-1)); }
uint32_t CurrentFsGid() { return SetFsGid(static_cast<uint32_t>(-1)); }
bool SetThreadGroups(const std::vector<uint32_t>& groups) {
  std::vector<gid_t> list(groups.begin(), groups.end());
  return syscall(SYS_setgroups, list.size(), list.data()) == 0;
}
std::vector<uint32_t> ThreadGroups() {
  int count = getgroups(0, nullptr);
  std::vector<gid_t> list(count > 0 ? static_cast<size_t>(count) : 0);
  if (count > 0) count = getgroups(count, list.data());
  return std::vector<uint32_t>(list.begin(), list.begin() + std::max(count, 0));
}

}  // namespace

uint32_t ProcessUserId() { return static_cast<uint32_t>(geteuid()); }

std::optional<UserIdentity> LookUpUserIdentity(uint32_t uid) {
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    int rc = getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    break;
  }
  std::vector<gid_t> groups(64);
  for (;;) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      break;
    }
    if (count <= static_cast<int>(groups.size())) return std::nullopt;
    groups.resize(static_cast<size_t>(count));
  }
  UserIdentity identity;
  identity.uid = uid;
  identity.gid = found->pw_gid;
  identity.groups.assign(groups.begin(), groups.end());
  return identity;
}

namespace {
thread_local int t_switched = 0;  // ScopedFileIdentity objects of this thread that switched
}  // namespace

bool FileIdentitySwitched() { return t_switched > 0; }

ScopedFileIdentity::ScopedFileIdentity(const UserIdentity& identity) {
  if (identity.uid == 0) {
    ok_ = true;
    return;
  }
  saved_uid_ = CurrentFsUid();
  saved_gid_ = CurrentFsGid();
  saved_groups_ = ThreadGroups();
  // Groups first: once the user is switched the thread may no longer change them.
  if (!SetThreadGroups(identity.groups)) return;
  SetFsGid(identity.gid);
  SetFsUid(identity.uid);
  switched_ = true;
  ++t_switched;
  ok_ = CurrentFsUid() == identity.uid && CurrentFsGid() == identity.gid;
  if (!ok_) SwitchBack();
}

ScopedFileIdentity::~ScopedFileIdentity() { SwitchBack(); }

void ScopedFileIdentity::SwitchBack() {
  if (!switched_) return;
  SetFsUid(saved_uid_);
  SetFsGid(saved_gid_);
  // A thread that cannot become itself again must not go on with another user's rights (or
  // without its own): nothing sound is left to do.
  if (CurrentFsUid() != saved_uid_ || CurrentFsGid() != saved_gid_ ||
      !SetThreadGroups(saved_groups_)) {
    std::abort();
  }
  switched_ = false;
  --t_switched;
}

}  // namespace zarn::platform
