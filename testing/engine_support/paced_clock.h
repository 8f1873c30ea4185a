// A fake clock whose sleeps advance it by the time asked for and really wait 0.5 ms, so that
// retries, time-outs and the engine's fixed waits between steps cost little while a live peer
// (the reference server on another thread) keeps pace.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace zarn::testing {

class PacedClock : public platform::Clock {
 public:
  int64_t NowUnix() override { return fake_.NowUnix(); }
  int64_t NowUnixMs() override { return fake_.NowUnixMs(); }
  int64_t TickMs() override { return fake_.TickMs(); }
  void SleepMs(int64_t ms) override;
  int64_t TotalSleptMs() const { return fake_.TotalSleptMs(); }

 private:
  platform::FakeClock fake_;
};

}  // namespace zarn::testing
