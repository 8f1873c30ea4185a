// Acting as another user towards the kernel from one thread, so that a test can be several
// users at once: what the thread connects to while switched names that user as its peer.
#pragma once

#include <cstdint>

namespace zarn::testing {

// Switches the calling thread's effective user id; its file-system identity stays root's (it
// reaches what root reaches), and every other thread keeps its ids. Switches back when it ends.
// Needs root: ok() is false otherwise and nothing changed. Start no thread while switched (it
// would begin as the user).
class ScopedThreadUser {
 public:
  explicit ScopedThreadUser(uint32_t uid);
  ~ScopedThreadUser();
  ScopedThreadUser(const ScopedThreadUser&) = delete;
  ScopedThreadUser& operator=(const ScopedThreadUser&) = delete;

  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
  uint32_t saved_ = 0;
};

}  // namespace zarn::testing
