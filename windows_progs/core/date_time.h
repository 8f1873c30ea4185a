// A moment to the millisecond, or the invalid date-time. Dates that are stored as text
// ("%Y-%m-%d %H:%M:%S") are local time; everything else is 64-bit Unix time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarn {

class DateTime {
 public:
  DateTime() = default;  // the invalid date-time
  static DateTime FromUnixMs(int64_t unix_ms);
  static DateTime FromUnix(int64_t unix_seconds);
  // The current time of the process clock (platform::CurrentClock).
  static DateTime Now();
  // Local-time text in the form "%Y-%m-%d %H:%M:%S" (exactly that form, nothing around it);
  // the invalid date-time when it does not parse or names no real moment.
  static DateTime ParseLocal(std::string_view text);

  bool IsValid() const { return valid_; }
  // Milliseconds since 1970 (may be negative). 0 for the invalid date-time.
  int64_t GetUnixMs() const { return valid_ ? unix_ms_ : 0; }
  // Local time as "%Y-%m-%d %H:%M:%S"; empty for the invalid date-time.
  std::string FormatLocal() const;
  // The same wall-clock time the given number of calendar days earlier (local time, so a
  // daylight-saving change in between does not shift the hour). Invalid stays invalid.
  DateTime MinusDays(int days) const;

  friend bool operator==(const DateTime& a, const DateTime& b) {
    return a.valid_ == b.valid_ && a.GetUnixMs() == b.GetUnixMs();
  }

 private:
  bool valid_ = false;
  int64_t unix_ms_ = 0;
};

}  // namespace zarn
