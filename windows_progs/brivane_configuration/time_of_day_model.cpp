/*
 * Formats, reads and steps times of day through the C library's strftime, so the picture follows
 * the current C locale. Fields measures the formatted text one conversion at a time with the same
 * time, and Step matches the resulting byte spans against the caret. Parse falls back on the
 * locale's AM/PM words when the general reader fails.
 */
#include "brivane_configuration/time_of_day_model.h"

#include <ctime>

namespace zarn {
namespace {

std::string Strftime(const char* conversion, const TimeOfDay& time) {
  std::tm tm{};
  tm.tm_hour = time.hour;
  tm.tm_min = time.minute;
  tm.tm_sec = time.second;
  // A valid day and year keep the tm well formed; only hour, minute and second are shown. strftime
  // returns 0 when the result is empty or does not fit in 64 bytes, which gives an empty string.
  tm.tm_mday = 1;
  tm.tm_year = 100;
  char buffer[64];
  const size_t n = std::strftime(buffer, sizeof buffer, conversion, &tm);
  return std::string(buffer, n);
}

// Negative values wrap too: Wrap(-1, 24) is 23, and Wrap(25, 24) is 1.
int Wrap(int value, int range) { return ((value % range) + range) % range; }

}  // namespace

TimeOfDayText::TimeOfDayText(std::string pattern)
    : pattern_(pattern.empty() ? std::string("%H:%M") : std::move(pattern)) {}

std::vector<TimeOfDayText::Field> TimeOfDayText::Fields(const TimeOfDay& time) const {
  std::vector<Field> fields;
  size_t at = 0;
  for (size_t i = 0; i < pattern_.size(); ++i) {
    if (pattern_[i] != '%' || i + 1 == pattern_.size()) {
      ++at;
      continue;
    }
    const char c = pattern_[++i];
    const char conversion[3] = {'%', c, 0};
    // Widths come from the actual time, since an AM and a PM word can differ in length. Example:
    // "%I:%M %p" at 09:05, with the words AM and PM, gives hour [0,2), minute [3,5) and AM/PM
    // [6,8).
    const size_t width = c == '%' ? 1 : Strftime(conversion, time).size();
    if (c == 'H' || c == 'I') fields.push_back({FieldKind::kHour, at, at + width});
    else if (c == 'M') fields.push_back({FieldKind::kMinute, at, at + width});
    else if (c == 'p' && width > 0) fields.push_back({FieldKind::kAmPm, at, at + width});
    at += width;
  }
  return fields;
}

std::string TimeOfDayText::Format(const TimeOfDay& time) const {
  TimeOfDay shown = time;
  shown.second = 0;
  return Strftime(pattern_.c_str(), shown);
}

std::optional<TimeOfDay> TimeOfDayText::Parse(const std::string& text) const {
  std::optional<TimeOfDay> time = ParseTimeOfDay(text);
  if (!time) {
    // The picture's own AM/PM words (another language's) read as the 12-hour form.
    const std::string am = Strftime("%p", TimeOfDay{9, 0, 0});
    const std::string pm = Strftime("%p", TimeOfDay{21, 0, 0});
    for (const auto& [word, latin] : {std::pair{am, std::string("AM")}, std::pair{pm, std::string("PM")}}) {
      const size_t found = word.empty() ? std::string::npos : text.find(word);
      if (found == std::string::npos) continue;
      std::string latinised = text;
      latinised.replace(found, word.size(), " " + latin);
      time = ParseTimeOfDay(latinised);
      if (time) break;
    }
  }
  if (time) time->second = 0;
  return time;
}

TimeOfDay TimeOfDayText::Step(const TimeOfDay& time, size_t caret, int delta) const {
  TimeOfDay out = time;
  out.second = 0;
  const std::vector<Field> fields = Fields(out);
  if (fields.empty()) return out;
  const Field* field = &fields.front();
  // The last field starting at or before the caret wins. With the spans above, caret 4 picks the
  // minute and caret 0 the hour.
  for (const Field& f : fields)
    if (f.begin <= caret) field = &f;
  switch (field->kind) {
    case FieldKind::kHour: out.hour = Wrap(out.hour + delta, 24); break;
    case FieldKind::kMinute: out.minute = Wrap(out.minute + delta, 60); break;
    case FieldKind::kAmPm: out.hour = Wrap(out.hour + 12 * (delta % 2 ? 1 : 0), 24); break;
  }
  return out;
}

}  // namespace zarn
