// Advisory locks (flock) on files and folders that other users can open. Anyone who may open a
// file may also lock it, and hold the lock for as long as they like: a lock that serves only to
// keep cooperating writers in step is therefore waited for only a while. Past that the caller
// decides whether to go on without it.
#pragma once

#include <cstdint>

namespace zarn::platform {

// How long a lock is waited for where another user may be holding it: a writer in step holds
// one for a few milliseconds.
inline constexpr int64_t kContestedLockWaitMs = 500;

// flock(fd, operation) for LOCK_SH or LOCK_EX, waiting at most timeout_ms (0: one try). True
// when the lock is held. The holder is another process or thread at work, so the wait is one of
// real time (RealClock), also where a test installed a FakeClock. Any thread.
bool LockWithin(int fd, int operation, int64_t timeout_ms = kContestedLockWaitMs);

}  // namespace zarn::platform
