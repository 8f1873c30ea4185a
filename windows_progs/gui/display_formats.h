// The fixed text forms in which the programs show sizes, rates, durations and dates. Unit words
// and format texts go through the translation lookup (core/translation.h). Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarn {

// "%.1f GB|MB|KB" above 1 GiB, 1 MiB, 1 KiB (strictly), else "<n> bytes".
std::string FormatByteSize(int64_t bytes);
// Bits per second: "%.1f Gb|Mb|Kb|b/s" from 1 Gi, 1 Mi, 1 Ki bits up (inclusive).
std::string FormatRate(int64_t bits_per_second);
// The largest whole unit only: "<n> day(s)", "<n> hour(s)", "<n> minute(s)"; under a minute
// "1 minute".
std::string FormatTimeSpan(int64_t milliseconds);
// FormatTimeSpan of the time from unix_ms until now (process clock); a moment in the future
// gives "1 minute".
std::string FormatElapsedTime(int64_t unix_ms);
// Whole kilobytes rounded up, in groups of three: "1,234,567 KB"; 0 bytes gives "0 KB".
std::string FormatKilobytes(int64_t bytes);
// The pieces between the separators; a trailing separator adds no empty piece, "" gives none.
std::vector<std::string> SplitText(const std::string& text, char separator);
// A duration as "%H:%M:%S" with the hours not wrapped at 24; negative durations show as 0.
std::string FormatClockDuration(int64_t milliseconds);

// The user's time picture without its seconds ("h:mm:ss tt" -> "h:mm tt") and short-date
// picture, in the Windows picture language (platform/locale_formats.h).
std::string GetLocaleTimeFormat();
std::string GetLocaleDateFormat();
// The same as strftime patterns ("%I:%M %p", "%m/%d/%Y").
std::string GetTimeFormatPattern();
std::string GetDateFormatPattern();

// The conversions behind the four above, for a given picture.
std::string TimePictureWithoutSeconds(const std::string& picture);
std::string TimePatternFromPicture(const std::string& picture);
std::string DatePatternFromPicture(const std::string& picture);
// A moment (Unix milliseconds) in local time through a strftime pattern.
std::string FormatLocalTime(int64_t unix_ms, const std::string& pattern);

}  // namespace zarn
