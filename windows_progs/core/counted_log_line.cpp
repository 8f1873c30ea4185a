/*
 * Add lets a line through when none was written within kIntervalMs and holds it otherwise; TakeDue
 * later releases the held count and restarts the interval.
 */
#include "core/counted_log_line.h"

namespace zarn {

int64_t CountedLogLine::Add(int64_t now_ms, int64_t n) {
  held_ += n;
  // The first call ever passes, since logged_ms_ starts at -1.
  if (logged_ms_ >= 0 && now_ms - logged_ms_ < kIntervalMs) return 0;
  return TakeDue(now_ms, true);
}

int64_t CountedLogLine::TakeDue(int64_t now_ms, bool all) {
  if (held_ == 0 || (!all && now_ms - logged_ms_ < kIntervalMs)) return 0;
  const int64_t n = held_;
  held_ = 0;
  logged_ms_ = now_ms;
  return n;
}

bool CountedLogLine::Idle(int64_t now_ms) const {
  return held_ == 0 && (logged_ms_ < 0 || now_ms - logged_ms_ >= kIntervalMs);
}

}  // namespace zarn
