/*
 * Converts Unix seconds and clock readings in milliseconds into FILETIME ticks.
 */
#include "core/file_time.h"

#include "platform/clock.h"

namespace zarn {

int64_t UnixTimeToFileTime(int64_t seconds) { return kUnixEpochFileTime + seconds * 10'000'000; }

int64_t MsToFileTime(int64_t ms) {
  int64_t seconds = ms / 1000;
  if (ms < 0 || seconds > 0x7FFFFFFE) seconds = -1;
  return UnixTimeToFileTime(seconds);
}

int64_t GetNowFileTime() {
  // Milliseconds times 10,000 gives 100-nanosecond ticks, so sub-second precision survives here,
  // unlike in MsToFileTime.
  return kUnixEpochFileTime + platform::CurrentClock().NowUnixMs() * 10'000;
}

int64_t GetNowMs() { return platform::CurrentClock().NowUnixMs(); }

}  // namespace zarn
