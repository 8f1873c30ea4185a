// The upload-rate limit in force now, from the throttle schedules ("options.throttle" and, while
// the user is active, "options.zarnthrottle") and from user activity (input within 15 s).
//
// A schedule is lines separated by "\n" (empty lines skipped), each "start:end:rate" in decimal:
// seconds since local midnight (0..86400, both ends inclusive) and the rate in bits per second
// (-1 no limit, 0 paused). The first line containing the time decides; a malformed line ends the
// search. With halving (the user is active and no active schedule is set) a limit is halved,
// "no limit" becomes 0x10000 and so does no match; without it no match is -1. Whenever a line
// matches the result is at most 0x100000 (a result of -1 included).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace zarn {

constexpr int32_t kThrottleActiveDefault = 0x10000;  // 65536 bit/s
constexpr int32_t kThrottleMaximum = 0x100000;       // 1048576 bit/s

// One schedule line read as "%d:%d:%d" (anything after the third number is ignored); false when
// it does not give three numbers that fit 32 bits.
bool ScanThrottleLine(const std::string& line, int* start, int* end, int* rate);

// The limit a schedule gives at a time of day (seconds since local midnight).
int32_t ThrottleForSchedule(const std::string& schedule, int seconds_of_day, bool halving);

// Bits per second to apply now: -1 no limit, 0 paused. Process-wide cache.
int32_t GetCurrentThrottle();

// The state behind GetCurrentThrottle: the result is kept for 15 s, or until the user's activity
// changes. The activity test uses the "options.zarnsend" read at the previous recomputation.
// Thread-safe; a test makes its own to start fresh.
class UploadThrottle {
 public:
  int32_t Current();

 private:
  std::mutex lock_;
  int32_t rate_ = -1;
  bool use_active_schedule_ = true;
  bool user_active_ = false;
  int64_t expiry_ = 0;  // Unix seconds
};

}  // namespace zarn
