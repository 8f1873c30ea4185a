/*
 * Parses lines of the filter's change log: it splits a line into fields, maps the operation word
 * to a type number, and decodes decimal times and the fixed-width hex parameters of WRITE and
 * TRUNCATE entries. Every parser returns nullopt on malformed input instead of guessing.
 */
#include "core/filter_log_line.h"

#include <charconv>

namespace zarn {
namespace {

// Eight hex digits, nothing else.
std::optional<uint32_t> Hex8(std::string_view text) {
  // Exactly eight digits, upper or lower case, so the value always fits 32 bits.
  if (text.size() != 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return std::nullopt;
    value = value << 4 | digit;
  }
  return value;
}

// "HHHHHHHH-LLLLLLLL" as one 64-bit value.
std::optional<int64_t> Hex64(std::string_view text) {
  // "00000001-00000002" gives 0x100000002.
  if (text.size() != 17 || text[8] != '-') return std::nullopt;
  std::optional<uint32_t> high = Hex8(text.substr(0, 8));
  std::optional<uint32_t> low = Hex8(text.substr(9, 8));
  if (!high || !low) return std::nullopt;
  return static_cast<int64_t>(static_cast<uint64_t>(*high) << 32 | *low);
}

}  // namespace

std::optional<FilterLogFields> SplitFilterLogLine(std::string_view line) {
  // Lines containing any '|' split on it; otherwise they split on ':'.
  char separator = line.find('|') != std::string_view::npos ? '|' : ':';
  std::string_view fields[5];
  size_t count = 0;
  size_t start = 0;
  // At most five fields are taken; a line without another separator ends in its current field.
  while (count < 5) {
    size_t end = line.find(separator, start);
    fields[count++] = line.substr(start, end == std::string_view::npos ? end : end - start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // Fewer than four fields, or a third field starting with '[', marks a line that is not a change
  // entry.
  if (count < 4 || (!fields[2].empty() && fields[2].front() == '[')) return std::nullopt;
  FilterLogFields result{fields[0], fields[1], fields[2], fields[3], std::nullopt};
  if (count == 5) result.parameter = fields[4];
  return result;
}

std::optional<int> FilterLogOperationType(std::string_view word) {
  static constexpr std::string_view kWords[] = {"WRITE", "CREATE", "RENAME", "DELETE",
                                                "TRUNCATE"};
  // The type is the word's index, from 0 for WRITE to 4 for TRUNCATE; the match is case-sensitive.
  for (int type = 0; type < 5; ++type)
    if (word == kWords[type]) return type;
  return std::nullopt;
}

std::optional<int64_t> ParseFilterLogTime(std::string_view field) {
  int64_t value = 0;
  auto [end, error] = std::from_chars(field.data(), field.data() + field.size(), value);
  // The whole field must be a decimal number; a leading '-' is accepted, while trailing text or an
  // empty field is rejected.
  if (error != std::errc() || end != field.data() + field.size() || field.empty())
    return std::nullopt;
  return value;
}

std::optional<FilterLogRange> ParseFilterLogWriteParam(std::string_view param) {
  // This is a 17-character offset, then '/', then 8 hex digits of length, optionally followed by
  // '/' and more text. For example, "00000000-00001000/00000200" gives offset 4096 and length 512.
  if (param.size() < 26 || (param.size() > 26 && param[26] != '/') || param[17] != '/')
    return std::nullopt;
  std::optional<int64_t> offset = Hex64(param.substr(0, 17));
  std::optional<uint32_t> length = Hex8(param.substr(18, 8));
  if (!offset || !length) return std::nullopt;
  return FilterLogRange{*offset, static_cast<int64_t>(*length)};
}

std::optional<FilterLogRange> ParseFilterLogTruncateParam(std::string_view param) {
  // This is exactly two 17-character values around '/'; the range carries the old length as its
  // first member and the new length as its second.
  if (param.size() != 35 || param[17] != '/') return std::nullopt;
  std::optional<int64_t> old_length = Hex64(param.substr(0, 17));
  std::optional<int64_t> new_length = Hex64(param.substr(18, 17));
  if (!old_length || !new_length) return std::nullopt;
  return FilterLogRange{*old_length, *new_length};
}

}  // namespace zarn
