// A transfer rate averaged over a time window: a ring of timed samples (bytes, and the
// milliseconds since the sample before). Plain object of one thread (the GUI thread of its
// window); time comes from the process clock's tick count, taken modulo 2^32 like the tick
// counter the samples were designed around.
#pragma once

#include <cstdint>
#include <vector>

namespace zarn {

class RateMeter {
 public:
  // A ring of size slots (at least 1), all zero, the next slot 0, the last sample now.
  explicit RateMeter(uint32_t size);

  // Stores value with the milliseconds since the last sample in the next slot; that slot
  // becomes the newest.
  void Add(int64_t value);
  // All slots zero, next slot 0, last sample now.
  void Reset();
  // Bytes per millisecond over the newest samples whose durations first reach window_ms (fewer
  // when the ring holds less); the oldest slot (the next to be overwritten) never counts. 0 for
  // a window of 0 or less or when the visited durations add up to 0.
  long double Average(int64_t window_ms) const;

  uint32_t size() const { return static_cast<uint32_t>(values_.size()); }

 private:
  std::vector<int64_t> values_;
  std::vector<uint32_t> durations_;
  uint32_t next_ = 0;
  uint32_t last_tick_ = 0;
};

}  // namespace zarn
