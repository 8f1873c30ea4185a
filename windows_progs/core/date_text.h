// Date and time texts of the parameter store: local time written as "%Y-%m-%d %H:%M:%S", read back
// by a lenient parser, and times of day. Times are Unix seconds. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zarn {

// "%Y-%m-%d %H:%M:%S" of the Unix time in local time.
std::string FormatLocalDateTime(int64_t unix_seconds);

// A local date and time, read without regard to surrounding white space, in any of the forms
// "2026-03-01 14:05:09", "2026-03-01T14:05:09", "2026-03-01 14:05" and "2026-03-01" (midnight),
// also with "/" between the date's parts. nullopt for anything else or an impossible date.
std::optional<int64_t> ParseLocalDateTime(std::string_view text);

struct TimeOfDay {
  int hour = 0;    // 0..23
  int minute = 0;  // 0..59
  int second = 0;  // 0..59
  int SecondsSinceMidnight() const { return hour * 3600 + minute * 60 + second; }
  bool operator==(const TimeOfDay&) const = default;
};

// "14:05:09", "14:05", 12-hour forms ("2:05 PM", "2:05:09pm", "2 am"), "noon" and "midnight",
// without regard to case or surrounding white space. nullopt for anything else.
std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text);
// "%H:%M:%S".
std::string FormatTimeOfDay(const TimeOfDay& time);

// The local time of day of a Unix time.
TimeOfDay LocalTimeOfDay(int64_t unix_seconds);

}  // namespace zarn
