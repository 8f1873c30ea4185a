// One line of the watcher's raw log, already decoded to UTF-8, and its fields:
//   time|device|path|operation[|parameter]
// (split at ":" when the line has no "|"). time is decimal, in 100 ns units since 1601 (UTC);
// path begins with "\"; operation is WRITE, CREATE, RENAME, DELETE or TRUNCATE. Control lines
// carry STARTUP or SHUTDOWN as device and "VKT" as path. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn {

struct FilterLogFields {
  std::string_view time;
  std::string_view device;
  std::string_view path;
  std::string_view operation;
  std::optional<std::string_view> parameter;  // the fifth field, when there is one
};

// The fields of a line; nullopt when it has fewer than four or its path begins with "[".
// Empty fields are kept. The views point into line.
std::optional<FilterLogFields> SplitFilterLogLine(std::string_view line);

// The ChangeDatabase operation type of an operation word (exact, upper case), or nullopt.
std::optional<int> FilterLogOperationType(std::string_view word);

// A decimal 64-bit time filling the whole field.
std::optional<int64_t> ParseFilterLogTime(std::string_view field);

struct FilterLogRange {
  int64_t first;   // WRITE: offset; TRUNCATE: old length
  int64_t second;  // WRITE: length; TRUNCATE: new length
};

// "HHHHHHHH-LLLLLLLL/NNNNNNNN" (hex, either case): offset high and low halves, length. Exactly
// 26 characters, or longer with "/" as the 27th (the rest is ignored).
std::optional<FilterLogRange> ParseFilterLogWriteParam(std::string_view param);

// "HHHHHHHH-LLLLLLLL/HHHHHHHH-LLLLLLLL": old length, new length; exactly 35 characters.
std::optional<FilterLogRange> ParseFilterLogTruncateParam(std::string_view param);

}  // namespace zarn
