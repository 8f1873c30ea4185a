/*
 * Splits a count of seconds into days, hours, minutes and seconds, then renders the largest
 * non-zero unit, plus the next smaller one when that is non-zero, using translated singular or
 * plural wording.
 */
#include "transfer/format_duration.h"

#include <cstdio>

#include "core/translation.h"

namespace zarn {
namespace {

std::string Unit(uint32_t n, const char* singular, const char* plural) {
  char text[64];
  // The translated format holds %lu, so n is widened to unsigned long to match it; the 64-byte
  // buffer cuts off any longer text.
  std::snprintf(text, sizeof text, TrPlural(singular, plural, n).c_str(), static_cast<unsigned long>(n));
  return text;
}

std::string Days(uint32_t n) { return Unit(n, "%lu day", "%lu days"); }
std::string Hours(uint32_t n) { return Unit(n, "%lu hour", "%lu hours"); }
std::string Minutes(uint32_t n) { return Unit(n, "%lu minute", "%lu minutes"); }
std::string Seconds(uint32_t n) { return Unit(n, "%lu second", "%lu seconds"); }

}  // namespace

std::string FormatDuration(uint32_t s) {
  uint32_t days = 0, hours = 0, minutes = 0;
  // The comparison is strictly greater: exactly 86400 s leaves days at 0 and reads "24 hours", and
  // the same rule applies to hours and minutes below.
  if (s > 86400) {
    days = s / 86400;
    s %= 86400;
  }
  if (s > 3600) {
    hours = s / 3600;
    s %= 3600;
  }
  if (s > 60) {
    minutes = s / 60;
    s %= 60;
  }
  // Only the next unit is shown: 7205 s gives hours 2, minutes 0 and seconds 5, and so prints "2
  // hours".
  if (days) return hours ? Days(days) + ", " + Hours(hours) : Days(days);
  if (hours) return minutes ? Hours(hours) + ", " + Minutes(minutes) : Hours(hours);
  if (minutes) return s ? Minutes(minutes) + ", " + Seconds(s) : Minutes(minutes);
  return Seconds(s);
}

}  // namespace zarn
