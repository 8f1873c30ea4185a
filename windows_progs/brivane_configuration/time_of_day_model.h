// The text of the time-of-day control: a time of day written in the user's time picture without
// seconds (GetTimeFormatPattern: "%H:%M", "%I:%M %p"), read back from what the user typed, and
// stepped field by field with the arrow keys. Toolkit-free; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/date_text.h"

namespace zarn {

class TimeOfDayText {
 public:
  enum class FieldKind { kHour, kMinute, kAmPm };
  struct Field {
    FieldKind kind;
    size_t begin;  // byte offsets in the formatted text
    size_t end;
  };

  // A strftime pattern of %H, %I, %M, %S, %p and literal text; an empty pattern means "%H:%M".
  explicit TimeOfDayText(std::string pattern);

  std::string Format(const TimeOfDay& time) const;
  // The fields of Format(time), in text order.
  std::vector<Field> Fields(const TimeOfDay& time) const;
  // What the user typed, in this picture or any form ParseTimeOfDay reads; seconds are dropped.
  std::optional<TimeOfDay> Parse(const std::string& text) const;
  // The time with the field under the caret (or the nearest field before it; the first field
  // when none is) moved by delta, wrapping within its range: hours by 1, minutes by 1, the
  // AM/PM field by 12 hours. Seconds become 0.
  TimeOfDay Step(const TimeOfDay& time, size_t caret, int delta) const;

  const std::string& pattern() const { return pattern_; }

 private:
  std::string pattern_;
};

}  // namespace zarn
