/*
 * Keeps a fixed ring of byte counts, each paired with the milliseconds since the sample before it,
 * and averages the newest of them over a requested span. Add and Reset read the process clock,
 * while Average walks backward from the newest slot.
 */
#include "transfer/rate_meter.h"

#include <algorithm>

#include "platform/clock.h"

namespace zarn {
namespace {
uint32_t Tick() { return static_cast<uint32_t>(platform::CurrentClock().TickMs()); }
}  // namespace

RateMeter::RateMeter(uint32_t size)
    : values_(std::max<uint32_t>(size, 1), 0), durations_(values_.size(), 0), last_tick_(Tick()) {}

void RateMeter::Add(int64_t value) {
  const uint32_t now = Tick();
  values_[next_] = value;
  // This is unsigned 32-bit subtraction: with the last tick at 4294967000 and now at 500, the
  // duration is 796.
  durations_[next_] = now - last_tick_;  // wraps like the tick count
  last_tick_ = now;
  next_ = (next_ + 1) % size();
}

void RateMeter::Reset() {
  std::fill(values_.begin(), values_.end(), 0);
  std::fill(durations_.begin(), durations_.end(), 0);
  next_ = 0;
  last_tick_ = Tick();
}

long double RateMeter::Average(int64_t window_ms) const {
  if (window_ms <= 0) return 0;
  const uint32_t n = size();
  uint64_t sum_ms = 0;
  int64_t sum_values = 0;
  // The walk starts at the slot before next_ and stops on coming back to next_, so a ring of n
  // visits at most n - 1 slots, and a ring of 1 visits none.
  for (uint32_t i = (next_ + n - 1) % n; i != next_; i = (n + i - 1) % n) {
    sum_ms += durations_[i];
    sum_values += values_[i];
    // The slot that reaches the window still counts: with 1000 ms samples of 400 and 300 bytes and
    // a window of 1500, the result is 700 / 2000 = 0.35.
    if (sum_ms >= static_cast<uint64_t>(window_ms)) break;
  }
  if (sum_ms == 0) return 0;
  return static_cast<long double>(sum_values) / static_cast<long double>(sum_ms);
}

}  // namespace zarn
