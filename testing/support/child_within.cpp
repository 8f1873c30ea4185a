#include "support/child_within.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace zarn::testing {
namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

}  // namespace

ChildOutcome RunInChildWithin(int64_t timeout_ms, const std::function<bool()>& work) {
  const pid_t child = fork();
  if (child < 0) return ChildOutcome::kCrashed;
  if (child == 0) {
    // Nothing may leave the child but its exit: an exception would run the rest of the suite
    // in it.
    int status = 2;
    try {
      status = work() ? 0 : 1;
    } catch (...) {
    }
    _exit(status);
  }
  const int64_t deadline = NowMs() + timeout_ms;
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (NowMs() >= deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return ChildOutcome::kTimedOut;
    }
    usleep(5000);
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return ChildOutcome::kCrashed;
  return WEXITSTATUS(status) == 0 ? ChildOutcome::kTrue : ChildOutcome::kFalse;
}

}  // namespace zarn::testing
