#include "support/thread_user.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace zarn::testing {
namespace {

constexpr uid_t kKeep = static_cast<uid_t>(-1);

// The raw calls change the calling thread alone; the C library's would change every thread.
bool SetThreadEffectiveUser(uid_t uid) { return syscall(SYS_setresuid, kKeep, uid, kKeep) == 0; }

// The file-system user follows the effective one; root's again, the thread reaches any path.
void KeepRootFileAccess() { syscall(SYS_setfsuid, 0); }

}  // namespace

ScopedThreadUser::ScopedThreadUser(uint32_t uid) : saved_(geteuid()) {
  ok_ = saved_ == 0 && SetThreadEffectiveUser(uid);
  if (ok_) KeepRootFileAccess();
}

ScopedThreadUser::~ScopedThreadUser() {
  // A thread that cannot become itself again must not go on as another user.
  if (ok_ && !SetThreadEffectiveUser(saved_)) std::abort();
}

}  // namespace zarn::testing
