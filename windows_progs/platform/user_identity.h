// Doing file-system work as another user. The engine runs as root; what it creates and changes
// for a user who asked (a restore) it does with that user's identity, so that the kernel checks
// every permission as it would for that user and gives what is created to that user.
//
// ScopedFileIdentity switches only the calling thread's file-system identity (user, group and
// supplementary groups; the process's other threads and its real and effective ids keep theirs)
// and switches back when it ends. While switched, the thread has none of root's file-system
// privileges; a thread it starts meanwhile would begin with the user's identity, so start none.
// Switching needs root; switching to root (uid 0) changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zarn::platform {

struct UserIdentity {
  uint32_t uid = 0;
  uint32_t gid = 0;              // the account's primary group
  std::vector<uint32_t> groups;  // every group of the account, the primary one included
};

// The process's effective user id. Any thread.
uint32_t ProcessUserId();

// The account of uid from the password and group databases: its primary group and the groups
// that list it. nullopt when there is no such account. Any thread.
std::optional<UserIdentity> LookUpUserIdentity(uint32_t uid);

// True while the calling thread works as another user (a ScopedFileIdentity of it switched).
bool FileIdentitySwitched();

class ScopedFileIdentity {
 public:
  explicit ScopedFileIdentity(const UserIdentity& identity);
  // Switches back to the identity the thread had before.
  ~ScopedFileIdentity();
  ScopedFileIdentity(const ScopedFileIdentity&) = delete;
  ScopedFileIdentity& operator=(const ScopedFileIdentity&) = delete;

  // True when the thread now works as the identity (always for uid 0). False when the switch
  // was refused (the process is not root); nothing is switched then.
  bool ok() const { return ok_; }

 private:
  void SwitchBack();

  bool ok_ = false;
  bool switched_ = false;
  uint32_t saved_uid_ = 0;
  uint32_t saved_gid_ = 0;
  std::vector<uint32_t> saved_groups_;
};

}  // namespace zarn::platform
