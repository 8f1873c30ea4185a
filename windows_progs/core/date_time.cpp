/*
 * Keeps a moment as Unix milliseconds plus a validity flag, and converts it to and from local
 * wall-clock time through the C library. localtime_r serves formatting and day arithmetic, and
 * mktime turns parsed or adjusted calendar fields back into seconds. Each conversion first reduces
 * milliseconds to whole seconds rounded toward minus infinity. The invalid value short-circuits
 * every operation.
 */
#include "core/date_time.h"

#include <cstdio>
#include <ctime>

#include "platform/clock.h"

namespace zarn {

DateTime DateTime::FromUnixMs(int64_t unix_ms) {
  DateTime t;
  t.valid_ = true;
  t.unix_ms_ = unix_ms;
  return t;
}

DateTime DateTime::FromUnix(int64_t unix_seconds) { return FromUnixMs(unix_seconds * 1000); }

DateTime DateTime::Now() { return FromUnixMs(platform::CurrentClock().NowUnixMs()); }

namespace {

// Floor division, so that moments before 1970 keep their second.
int64_t FloorSeconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

bool ToLocal(int64_t ms, std::tm* out) {
  // FloorSeconds rounds down, so -1500 ms gives -2 seconds, the second that moment falls in;
  // truncation would give -1.
  std::time_t seconds = static_cast<std::time_t>(FloorSeconds(ms));
  return localtime_r(&seconds, out) != nullptr;
}

}  // namespace

DateTime DateTime::ParseLocal(std::string_view text) {
  // Exactly "YYYY-MM-DD HH:MM:SS".
  if (text.size() != 19) return DateTime();
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    char expected = (i == 4 || i == 7) ? '-' : i == 10 ? ' ' : (i == 13 || i == 16) ? ':' : 0;
    bool ok = expected ? c == expected : (c >= '0' && c <= '9');
    if (!ok) return DateTime();
  }
  auto number = [&](size_t pos, size_t len) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) v = v * 10 + (text[i] - '0');
    return v;
  };
  std::tm tm{};
  tm.tm_year = number(0, 4) - 1900;
  tm.tm_mon = number(5, 2) - 1;
  tm.tm_mday = number(8, 2);
  tm.tm_hour = number(11, 2);
  tm.tm_min = number(14, 2);
  tm.tm_sec = number(17, 2);
  // tm_isdst -1 lets mktime work out whether daylight saving applies to that local time.
  tm.tm_isdst = -1;
  if (tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour > 23 || tm.tm_min > 59 ||
      tm.tm_sec > 59)
    return DateTime();
  // The day is kept before mktime rewrites the fields: in 2006, "02-31" comes back as 3 March (28
  // days plus 3), and 3 differs from 31.
  const int wanted_mday = tm.tm_mday;
  tm.tm_wday = -1;  // mktime fills it in on success only (-1 is also a valid result)
  std::time_t seconds = std::mktime(&tm);
  if (tm.tm_wday == -1) return DateTime();
  // mktime normalises "2006-02-31" into March: such a date names no real day.
  if (tm.tm_mday != wanted_mday) return DateTime();
  return FromUnix(static_cast<int64_t>(seconds));
}

std::string DateTime::FormatLocal() const {
  if (!valid_) return std::string();
  std::tm tm{};
  if (!ToLocal(unix_ms_, &tm)) return std::string();
  char buffer[64];
  size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return std::string(buffer, n);
}

DateTime DateTime::MinusDays(int days) const {
  if (!valid_) return DateTime();
  std::tm tm{};
  // When the moment has no local form, each day falls back to a fixed 86,400,000 ms span.
  if (!ToLocal(unix_ms_, &tm)) return FromUnixMs(unix_ms_ - int64_t{days} * 86'400'000);
  // The sub-second part is split off because mktime works in whole seconds: -1500 ms has millis
  // 500 and is rebuilt as -2 s times 1000 plus 500.
  int64_t millis = unix_ms_ - FloorSeconds(unix_ms_) * 1000;
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  std::time_t seconds = std::mktime(&tm);
  return FromUnixMs(static_cast<int64_t>(seconds) * 1000 + millis);
}

}  // namespace zarn
