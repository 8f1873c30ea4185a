// Time sources. Everything that reads the time or sleeps goes through the process's Clock so
// that tests can replace it with a FakeClock: a 30 s retry then costs a test nothing.
#pragma once

#include <cstdint>
#include <memory>

namespace zarn::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time as Unix seconds. Any thread.
  virtual int64_t NowUnix() = 0;
  // Wall-clock time in milliseconds since the Unix epoch. Any thread.
  virtual int64_t NowUnixMs() = 0;
  // Monotonic milliseconds since an arbitrary start (the tick count). Any thread.
  virtual int64_t TickMs() = 0;
  // Blocks the calling thread for ms milliseconds (0 or less returns at once). Any thread.
  virtual void SleepMs(int64_t ms) = 0;
};

// The real clock: CLOCK_REALTIME, CLOCK_MONOTONIC and nanosleep.
//
// Test seam for end-to-end tests of separate processes, which cannot be handed a FakeClock: when
// the environment variable kClockOffsetVariable holds a whole number of seconds (it may be
// negative) at the first call, the wall-clock readings (NowUnix, NowUnixMs) are shifted by it
// for the life of the process. The tick count and sleeps are never shifted. A value that is not
// a plain decimal number within +-100 years is ignored. Unset in every real installation.
inline constexpr const char* kClockOffsetVariable = "ZARN_CLOCK_OFFSET_SECONDS";
Clock& RealClock();

// The clock in force for the process (the real one unless a test installed another).
Clock& CurrentClock();

// Installs a clock for the lifetime of this object (tests only); restores the previous on exit.
class ScopedClockOverride {
 public:
  explicit ScopedClockOverride(Clock& clock);
  ~ScopedClockOverride();
  ScopedClockOverride(const ScopedClockOverride&) = delete;
  ScopedClockOverride& operator=(const ScopedClockOverride&) = delete;

 private:
  Clock* previous_;
};

// A clock that moves only when told to, or when someone sleeps on it (a sleep advances it by
// the requested time and returns at once). Thread-safe.
class FakeClock : public Clock {
 public:
  explicit FakeClock(int64_t start_unix_ms = 1'800'000'000'000);
  int64_t NowUnix() override;
  int64_t NowUnixMs() override;
  int64_t TickMs() override;
  void SleepMs(int64_t ms) override;
  void Advance(int64_t ms);
  void SetNowUnixMs(int64_t unix_ms);
  int64_t TotalSleptMs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zarn::platform
