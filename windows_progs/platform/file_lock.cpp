/*
 * Polls a non-blocking flock, sleeping at most 10 ms between tries, until it is granted, fails for
 * a reason other than contention, or the real-clock deadline passes.
 */
#include "platform/file_lock.h"

#include <sys/file.h>

#include <algorithm>
#include <cerrno>

#include "platform/clock.h"

namespace zarn::platform {
namespace {

constexpr int64_t kRetryMs = 10;

}  // namespace

bool LockWithin(int fd, int operation, int64_t timeout_ms) {
  Clock& clock = RealClock();
  // A negative timeout counts as 0, which gives a single try.
  const int64_t deadline = clock.TickMs() + std::max<int64_t>(timeout_ms, 0);
  while (true) {
    if (flock(fd, operation | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    const int64_t left = deadline - clock.TickMs();
    if (left <= 0) return false;
    clock.SleepMs(std::min(left, kRetryMs));
  }
}

}  // namespace zarn::platform
