#include "platform/thread_wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace zarn::platform {
namespace {
thread_local ThreadWake* t_wake = nullptr;
}  // namespace

ThreadWake::ThreadWake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ThreadWake::~ThreadWake() {
  if (fd_ >= 0) close(fd_);
}

void ThreadWake::Signal() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  // The counter is never read back, so it stays readable; a full counter is signalled already.
  ssize_t written = write(fd_, &one, sizeof one);
  (void)written;
}

ThreadWake* CurrentThreadWake() { return t_wake; }

void SetCurrentThreadWake(ThreadWake* wake) { t_wake = wake; }

}  // namespace zarn::platform
