/*
 * Supplies the process's time sources. PosixClock reads CLOCK_REALTIME and CLOCK_MONOTONIC and
 * shifts only its wall-clock readings by an offset taken from the environment. CurrentClock
 * returns the clock installed by the latest ScopedClockOverride, or that real clock when none is
 * installed. FakeClock keeps its readings in a mutex-guarded State behind a shared_ptr, so copies
 * of one FakeClock move together.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <time.h>

namespace zarn::platform {
namespace {

// The cap is 100 years of 366 days in seconds, about 3.16e9. Multiplied by 1000 it stays far
// inside int64_t.
constexpr int64_t kMaxClockOffsetSeconds = int64_t{100} * 366 * 86400;

int64_t ClockOffsetMsFromEnvironment() {
  const char* text = std::getenv(kClockOffsetVariable);
  if (!text || !*text) return 0;
  char* end = nullptr;
  errno = 0;
  const long long seconds = std::strtoll(text, &end, 10);
  // When the number overflows, strtoll sets errno. When text follows the digits, end stops short
  // of the terminator. Either case, or a value beyond the cap, gives no offset: "3600" gives 3 600
  // 000 ms, "36x" gives 0.
  if (errno != 0 || *end != '\0' || seconds < -kMaxClockOffsetSeconds ||
      seconds > kMaxClockOffsetSeconds) {
    return 0;
  }
  return static_cast<int64_t>(seconds) * 1000;
}

class PosixClock : public Clock {
 public:
  int64_t NowUnix() override { return NowUnixMs() / 1000; }
  int64_t NowUnixMs() override {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // The nanoseconds are truncated, so 1 s plus 999 999 999 ns reads as 1999 ms.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000 + offset_ms_;
  }
  int64_t TickMs() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  }
  void SleepMs(int64_t ms) override {
    if (ms <= 0) return;
    timespec req{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
    // nanosleep writes the time still left back into req, so a sleep cut short by a signal resumes
    // with only the remainder.
    while (nanosleep(&req, &req) != 0 && errno == EINTR) {
    }
  }

 private:
  // This is read once, when RealClock builds its static instance on the first call. Later changes
  // to the variable are not seen.
  const int64_t offset_ms_ = ClockOffsetMsFromEnvironment();
};

// Null means no override is installed.
std::atomic<Clock*> g_current{nullptr};

}  // namespace

Clock& RealClock() {
  static PosixClock clock;
  return clock;
}

Clock& CurrentClock() {
  Clock* c = g_current.load(std::memory_order_acquire);
  return c ? *c : RealClock();
}

// exchange hands back the clock that was in force, so nested overrides restore one another when
// they end in reverse order.
ScopedClockOverride::ScopedClockOverride(Clock& clock)
    : previous_(g_current.exchange(&clock, std::memory_order_acq_rel)) {}
ScopedClockOverride::~ScopedClockOverride() { g_current.store(previous_, std::memory_order_release); }

struct FakeClock::State {
  mutable std::mutex lock;
  int64_t unix_ms;
  int64_t tick_ms = 1'000'000;
  int64_t slept_ms = 0;
};

FakeClock::FakeClock(int64_t start_unix_ms) : state_(std::make_shared<State>()) {
  state_->unix_ms = start_unix_ms;
}
int64_t FakeClock::NowUnix() { return NowUnixMs() / 1000; }
int64_t FakeClock::NowUnixMs() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->unix_ms;
}
int64_t FakeClock::TickMs() {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->tick_ms;
}
void FakeClock::SleepMs(int64_t ms) {
  if (ms <= 0) return;
  std::lock_guard<std::mutex> g(state_->lock);
  state_->unix_ms += ms;
  state_->tick_ms += ms;
  state_->slept_ms += ms;
}
// Unlike SleepMs, this is not added to TotalSleptMs.
void FakeClock::Advance(int64_t ms) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->unix_ms += ms;
  state_->tick_ms += ms;
}
// Only the wall clock jumps, so TickMs keeps moving forward even when this sets an earlier time.
void FakeClock::SetNowUnixMs(int64_t unix_ms) {
  std::lock_guard<std::mutex> g(state_->lock);
  state_->unix_ms = unix_ms;
}
int64_t FakeClock::TotalSleptMs() const {
  std::lock_guard<std::mutex> g(state_->lock);
  return state_->slept_ms;
}

}  // namespace zarn::platform
