/*
 * Readings come from a fake clock; only sleeping also really waits.
 */
#include "engine_support/paced_clock.h"

#include <chrono>
#include <thread>

namespace zarn::testing {

void PacedClock::SleepMs(int64_t ms) {
  fake_.SleepMs(ms);
  std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace zarn::testing
