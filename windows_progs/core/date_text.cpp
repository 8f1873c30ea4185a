/*
 * Parses and formats local date and time texts with a small cursor-based Scanner over trimmed
 * text. Each parser walks the Scanner through fixed forms and rejects leftover text with AtEnd.
 * Fields are range-checked before they are handed to mktime or returned. ScanClock is shared by
 * the date-time and time-of-day parsers, and each adds its own rules about minutes and hours.
 */
#include "core/date_text.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace zarn {
namespace {

class Scanner {
 public:
  // Trimming both ends lets AtEnd mean that the last non-space character has been read.
  explicit Scanner(std::string_view text) : text_(text) {
    while (!text_.empty() && IsSpace(text_.front())) text_.remove_prefix(1);
    while (!text_.empty() && IsSpace(text_.back())) text_.remove_suffix(1);
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  // Between min and max decimal digits.
  std::optional<int> Number(size_t min_digits, size_t max_digits) {
    size_t start = pos_;
    int value = 0;
    // Stops at max_digits, so "20260" read with a maximum of 4 gives 2026 and leaves "0" unread.
    while (pos_ < text_.size() && pos_ - start < max_digits && IsDigit(text_[pos_]))
      value = value * 10 + (text_[pos_++] - '0');
    // With too few digits the position is restored, so a failed Number consumes nothing.
    if (pos_ - start < min_digits) {
      pos_ = start;
      return std::nullopt;
    }
    return value;
  }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Case-insensitive literal.
  bool TakeWord(std::string_view word) {
    // word must be lowercase, since only the text side is lowered.
    if (text_.size() - pos_ < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if (Lower(text_[pos_ + i]) != word[i]) return false;
    pos_ += word.size();
    return true;
  }
  bool SkipSpaces() {
    size_t start = pos_;
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    return pos_ > start;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  static char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
  std::string_view text_;
  size_t pos_ = 0;
};

int DaysInMonth(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // month must already be 1..12, because kDays is indexed by month - 1; February gives 28 in 1900
  // and 29 in 2000.
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// "H:MM[:SS]" in 24-hour form.
bool ScanClock(Scanner& s, TimeOfDay* out, bool* has_minutes) {
  std::optional<int> h = s.Number(1, 2);
  if (!h) return false;
  out->hour = *h;
  out->minute = out->second = 0;
  *has_minutes = false;
  if (s.Take(':')) {
    std::optional<int> m = s.Number(2, 2);
    if (!m) return false;
    out->minute = *m;
    *has_minutes = true;
    if (s.Take(':')) {
      std::optional<int> sec = s.Number(2, 2);
      if (!sec) return false;
      out->second = *sec;
    }
  }
  // The hour is left unchecked; each caller applies its own limit.
  return out->minute <= 59 && out->second <= 59;
}

}  // namespace

std::string FormatLocalDateTime(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local = {};
  localtime_r(&t, &local);
  char buffer[64];
  strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

std::optional<int64_t> ParseLocalDateTime(std::string_view text) {
  Scanner s(text);
  std::optional<int> year = s.Number(4, 4);
  if (!year) return std::nullopt;
  // The separator found here must also follow the month, so "2026-03/01" fails.
  char separator = s.Take('-') ? '-' : (s.Take('/') ? '/' : '\0');
  if (!separator) return std::nullopt;
  std::optional<int> month = s.Number(1, 2);
  if (!month || !s.Take(separator)) return std::nullopt;
  std::optional<int> day = s.Number(1, 2);
  if (!day) return std::nullopt;
  // Rejects, for example, 2026-02-29, as 2026 is no leap year.
  if (*month < 1 || *month > 12 || *day < 1 || *day > DaysInMonth(*year, *month))
    return std::nullopt;

  TimeOfDay time;
  if (!s.AtEnd()) {
    // A "T" or at least one space must separate date and time; has_minutes then refuses a bare
    // hour such as "2026-03-01 14".
    if (!s.Take('T') && !s.SkipSpaces()) return std::nullopt;
    bool has_minutes = false;
    if (!ScanClock(s, &time, &has_minutes) || !has_minutes || time.hour > 23 || !s.AtEnd())
      return std::nullopt;
  }

  struct tm local = {};
  local.tm_year = *year - 1900;
  local.tm_mon = *month - 1;
  local.tm_mday = *day;
  local.tm_hour = time.hour;
  local.tm_min = time.minute;
  local.tm_sec = time.second;
  // -1 lets mktime decide whether daylight saving applies at that local time.
  local.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&local));
}

std::optional<TimeOfDay> ParseTimeOfDay(std::string_view text) {
  {
    // Each word gets a fresh Scanner, so a text such as "noonx", which matches but does not end
    // there, leaves the next try starting at the beginning.
    Scanner words(text);
    if (words.TakeWord("noon") && words.AtEnd()) return TimeOfDay{12, 0, 0};
  }
  {
    Scanner words(text);
    if (words.TakeWord("midnight") && words.AtEnd()) return TimeOfDay{0, 0, 0};
  }
  Scanner s(text);
  TimeOfDay time;
  bool has_minutes = false;
  if (!ScanClock(s, &time, &has_minutes)) return std::nullopt;
  s.SkipSpaces();
  bool am = s.TakeWord("am") || s.TakeWord("a.m.");
  bool pm = !am && (s.TakeWord("pm") || s.TakeWord("p.m."));
  if (!s.AtEnd()) return std::nullopt;
  if (am || pm) {
    if (time.hour < 1 || time.hour > 12) return std::nullopt;
    // 12 am gives 0, 12 pm gives 12, and 2 pm gives 14.
    time.hour = time.hour % 12 + (pm ? 12 : 0);
  } else if (!has_minutes || time.hour > 23) {
    return std::nullopt;
  }
  return time;
}

std::string FormatTimeOfDay(const TimeOfDay& time) {
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", time.hour, time.minute, time.second);
  return buffer;
}

TimeOfDay LocalTimeOfDay(int64_t unix_seconds) {
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm local = {};
  localtime_r(&t, &local);
  // tm_sec can be 60 on a leap second; it is capped to keep TimeOfDay within 0..59.
  return TimeOfDay{local.tm_hour, local.tm_min, std::min(local.tm_sec, 59)};
}

}  // namespace zarn
