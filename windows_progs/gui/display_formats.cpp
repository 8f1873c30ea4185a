/*
 * Turns byte counts, rates, durations and moments into display text. It also converts the locale's
 * Windows-style time and date pictures into strftime patterns. Unit words and format strings pass
 * through Tr, so each call yields text in the language active at that moment. The pictures run
 * through a chain: the platform supplies a picture, the seconds are cut from the time picture, and
 * ReplaceAll rewrites its tokens into % codes.
 */
#include "gui/display_formats.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/text_helpers.h"
#include "core/translation.h"
#include "platform/clock.h"
#include "platform/locale_formats.h"

namespace zarn {
namespace {

constexpr double kKi = 1024.0;
constexpr double kMi = 1048576.0;
constexpr double kGi = 1073741824.0;

std::string Printf(const std::string& format, double value, const std::string& unit) {
  char text[96];
  std::snprintf(text, sizeof text, format.c_str(), value, unit.c_str());
  return text;
}

std::string Count(int64_t n, const char* singular, const char* plural) {
  char text[96];
  std::snprintf(text, sizeof text, "%d %s", static_cast<int>(n),
                TrPlural(singular, plural, static_cast<uint64_t>(n)).c_str());
  return text;
}

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text. A replacement that contains its own search text,
  // such as H to %H, is therefore not rescanned and cannot loop.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string FormatByteSize(int64_t bytes) {
  const double v = static_cast<double>(bytes);
  // The quotient is shown at single precision.
  if (v > kGi) return Printf("%.1f %s", static_cast<float>(v / kGi), Tr("GB"));
  if (v > kMi) return Printf("%.1f %s", static_cast<float>(v / kMi), Tr("MB"));
  if (v > kKi) return Printf("%.1f %s", static_cast<float>(v / kKi), Tr("KB"));
  char text[64];
  std::snprintf(text, sizeof text, "%" PRId64 " %s", bytes, Tr("bytes").c_str());
  return text;
}

std::string FormatRate(int64_t bits_per_second) {
  const double v = static_cast<double>(bits_per_second);
  const std::string format = Tr("%.1f %s/s");
  if (v >= kGi) return Printf(format, static_cast<float>(v / kGi), Tr("Gb"));
  if (v >= kMi) return Printf(format, static_cast<float>(v / kMi), Tr("Mb"));
  if (v >= kKi) return Printf(format, static_cast<float>(v / kKi), Tr("Kb"));
  return Printf(format, static_cast<float>(v), Tr("b"));
}

std::string FormatTimeSpan(int64_t milliseconds) {
  const int64_t minutes = milliseconds / 1000 / 60;
  // Example: 3,500,000 ms is 58 whole minutes, under an hour, giving "58 minutes". 90,000,000 ms
  // is 1500 minutes, giving "1 day".
  if (minutes / 1440 >= 1) return Count(minutes / 1440, "day", "days");
  if (minutes / 60 >= 1) return Count(minutes / 60, "hour", "hours");
  if (minutes < 1) return Tr("1 minute");
  return Count(minutes, "minute", "minutes");
}

std::string FormatElapsedTime(int64_t unix_ms) {
  const int64_t elapsed = platform::CurrentClock().NowUnixMs() - unix_ms;
  if (elapsed < 0) return Tr("1 minute");
  return FormatTimeSpan(elapsed);
}

std::string FormatKilobytes(int64_t bytes) {
  // Rounds up: 1025 bytes gives 2. Negative counts become huge in the unsigned cast, so the next
  // line forces them back to 0.
  uint64_t k = static_cast<uint64_t>(bytes) / 1024 + (static_cast<uint64_t>(bytes) % 1024 ? 1 : 0);
  if (bytes <= 0) k = 0;
  if (k == 0) return "0" + Tr(" KB");
  std::string digits = std::to_string(k);
  std::string grouped;
  // The first group takes the leftover digits. 1234567 has 7 digits, so "1" leads, followed by
  // ",234" and ",567".
  const size_t lead = digits.size() % 3 == 0 ? 3 : digits.size() % 3;
  grouped = digits.substr(0, lead);
  for (size_t i = lead; i < digits.size(); i += 3) grouped += "," + digits.substr(i, 3);
  return grouped + Tr(" KB");
}

std::vector<std::string> SplitText(const std::string& text, char separator) {
  return SplitString(text, separator);
}

std::string FormatClockDuration(int64_t milliseconds) {
  // Example: 90,061,000 ms is 90061 s, shown as 25:01:01.
  const int64_t s = milliseconds > 0 ? milliseconds / 1000 : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64, s / 3600,
                s / 60 % 60, s % 60);
  return text;
}

std::string TimePictureWithoutSeconds(const std::string& picture) {
  // The time separator is what follows the hours.
  const size_t hours = picture.find_first_of("Hh");
  if (hours == std::string::npos) return picture;
  // Example "h:mm:ss tt": the hours are at 0, and the separator ":" lies between the h and the
  // first m. ":ss" is found and removed, leaving "h:mm tt". A picture with no hours, or no m after
  // them, comes back unchanged.
  const size_t after = picture.find_first_not_of("Hh", hours);
  const size_t minutes = after == std::string::npos ? after : picture.find('m', after);
  if (minutes == std::string::npos) return picture;
  const std::string separator = picture.substr(after, minutes - after);
  std::string out = picture;
  const size_t at = out.find(separator + "ss");
  if (!separator.empty() && at != std::string::npos) out.erase(at, separator.size() + 2);
  return out;
}

std::string TimePatternFromPicture(const std::string& picture) {
  std::string p = picture;
  // Order matters and longer tokens go first. The single H turns the %H made from HH into %%H, and
  // the next pair turns that back into %H.
  for (auto [from, to] : {std::pair{"HH", "%H"}, {"H", "%H"}, {"%%H", "%H"}, {"hh", "%I"},
                          {"h", "%I"}, {"mm", "%M"}, {"m", "%M"}, {"ss", "%S"}, {"s", "%S"},
                          {"tt", "%p"}, {"t", "%p"}})
    ReplaceAll(p, from, to);
  return p;
}

std::string DatePatternFromPicture(const std::string& picture) {
  std::string p = picture;
  // As with the time tokens, d turns the %d made from dd into %%d, and the last pair restores it.
  for (auto [from, to] : {std::pair{"yyyy", "%Y"}, {"yy", "%y"}, {"MMMM", "%B"}, {"MMM", "%b"},
                          {"MM", "%m"}, {"M", "%m"}, {"dddd", "%A"}, {"ddd", "%a"}, {"dd", "%d"},
                          {"d", "%d"}, {"%%d", "%d"}})
    ReplaceAll(p, from, to);
  return p;
}

std::string GetLocaleTimeFormat() { return TimePictureWithoutSeconds(platform::LocaleTimePicture()); }
std::string GetLocaleDateFormat() { return platform::LocaleShortDatePicture(); }
std::string GetTimeFormatPattern() { return TimePatternFromPicture(GetLocaleTimeFormat()); }
std::string GetDateFormatPattern() { return DatePatternFromPicture(GetLocaleDateFormat()); }

std::string FormatLocalTime(int64_t unix_ms, const std::string& pattern) {
  // Rounds down for moments before 1970: -1 ms gives (-1 - 999) / 1000 = -1 second, not 0.
  const time_t t = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  tm local {};
  if (!localtime_r(&t, &local)) return std::string();
  char text[128];
  // strftime returns 0 when the text does not fit in 128 bytes or is empty, and the result is then
  // an empty string.
  const size_t n = std::strftime(text, sizeof text, pattern.c_str(), &local);
  return std::string(text, n);
}

}  // namespace zarn
