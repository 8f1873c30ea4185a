// FILETIME values (100-nanosecond ticks since 1601-01-01) and millisecond clock readings, as the
// engine's wire and restore code use them. Any thread.
#pragma once

#include <cstdint>

namespace zarn {

// FILETIME of 1970-01-01 00:00:00.
inline constexpr int64_t kUnixEpochFileTime = 116444736000000000;

// The FILETIME of 1970 plus seconds x 10,000,000 (seconds may be negative).
int64_t UnixTimeToFileTime(int64_t seconds);
// seconds = ms / 1000; a negative ms or seconds above 0x7FFFFFFE count as -1 second.
int64_t MsToFileTime(int64_t ms);
// The process clock's time as a FILETIME.
int64_t GetNowFileTime();
// The process clock's time in milliseconds since 1970.
int64_t GetNowMs();

}  // namespace zarn
