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

WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

void WakeEvent::Set() {
  if (fd_ < 0) return;
  const uint64_t one = 1;
  ssize_t written = write(fd_, &one, sizeof one);  // a full counter is set already
  (void)written;
}

void WakeEvent::Clear() {
  if (fd_ < 0) return;
  uint64_t count = 0;
  ssize_t got = read(fd_, &count, sizeof count);  // EAGAIN: it was clear
  (void)got;
}

ThreadWake* CurrentThreadWake() { return t_wake; }

void SetCurrentThreadWake(ThreadWake* wake) { t_wake = wake; }

}  // namespace zarn::platform
