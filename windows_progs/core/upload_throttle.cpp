/*
 * Parses throttle schedules and caches the current limit. UploadThrottle::Current first decides
 * whether the user is active. It reuses the cached rate while that answer is unchanged and the
 * 15-second expiry has not passed. Otherwise it rereads the schedule settings and evaluates them
 * with ThrottleForSchedule at the local time of day.
 */
#include "core/upload_throttle.h"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "core/date_text.h"
#include "core/parameters.h"
#include "platform/clock.h"
#include "platform/last_input.h"

namespace zarn {
namespace {

constexpr int64_t kActiveInputMs = 15000;
constexpr int64_t kCacheSeconds = 15;

// One "%d" conversion: white space, sign, digits; out-of-range numbers make the line malformed.
bool ScanInt(const char*& p, int* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(p, &end, 10);
  // end == p means no digits were read, and strtol reports overflow through ERANGE; the explicit
  // bounds matter because long may be wider than int.
  if (end == p || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *value = static_cast<int>(v);
  p = end;
  return true;
}

}  // namespace

bool ScanThrottleLine(const std::string& line, int* start, int* end, int* rate) {
  const char* p = line.c_str();
  // The && chain stops at the first failure, so each colon is checked only after the number before
  // it has been read.
  return ScanInt(p, start) && *p++ == ':' && ScanInt(p, end) && *p++ == ':' && ScanInt(p, rate);
}

int32_t ThrottleForSchedule(const std::string& schedule, int seconds_of_day, bool halving) {
  const int32_t no_match = halving ? kThrottleActiveDefault : -1;
  size_t pos = 0;
  while (pos < schedule.size()) {
    size_t stop = schedule.find('\n', pos);
    if (stop == std::string::npos) stop = schedule.size();
    std::string line = schedule.substr(pos, stop - pos);
    pos = stop + 1;
    if (line.empty()) continue;
    int start = 0, end = 0, rate = 0;
    if (!ScanThrottleLine(line, &start, &end, &rate)) return no_match;
    if (seconds_of_day < start || seconds_of_day > end) continue;
    if (rate == -1) return halving ? kThrottleActiveDefault : kThrottleMaximum;
    int32_t result = halving ? rate / 2 : rate;
    if (result > kThrottleMaximum || result == -1) result = kThrottleMaximum;
    return result;
  }
  return no_match;
}

int32_t UploadThrottle::Current() {
  std::lock_guard<std::mutex> guard(lock_);
  const int64_t now = platform::CurrentClock().NowUnix();
  bool active = false;
  if (use_active_schedule_) {
    std::optional<int64_t> idle = platform::CurrentLastInput().IdleMs();
    // Activity is measured only when the previous recomputation found options.zarnsend set;
    // otherwise active stays false.
    active = idle && *idle < kActiveInputMs;
  }
  if (active == user_active_ && now < expiry_) return rate_;

  // Read now, but it only takes effect from the next call on.
  use_active_schedule_ = GetZarnSend();
  std::string schedule;
  bool halving = false;
  if (active) schedule = GetActiveThrottleSchedule();
  if (schedule.empty()) {
    schedule = GetThrottleSchedule();
    halving = active;
  }
  user_active_ = active;
  expiry_ = now + kCacheSeconds;
  rate_ = ThrottleForSchedule(schedule, LocalTimeOfDay(now).SecondsSinceMidnight(), halving);
  return rate_;
}

int32_t GetCurrentThrottle() {
  static UploadThrottle* throttle = new UploadThrottle;  // used until the last thread ends
  return throttle->Current();
}

}  // namespace zarn
