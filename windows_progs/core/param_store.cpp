/*
 * Keeps each setting as one value under the GetParamsPath() key through the platform registry
 * layer. Every read goes through ReadOrDelete, which queries the value and converts it with the
 * function it is given. When conversion fails, it deletes exactly the raw value it read, so the
 * next read falls back to the caller's default. The typed getters and setters sit on the three raw
 * reads and writes. Booleans and 32-bit integers are stored as DWORDs; 64-bit integers, date-times
 * and pairs are stored as text, parsed here or by date_text.
 */
#include "core/param_store.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "core/date_text.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "platform/registry.h"

namespace zarn {
namespace {

// The value as read, or nullopt; a value that stands there but is not a T is removed. Only the
// value that was read goes: removing whatever stood under the name after a failed read also
// removed a value another program wrote in between (typically one missing at the read and
// written by the engine just after).
template <typename T>
std::optional<T> ReadOrDelete(const std::string& name,
                              std::optional<T> (*convert)(const platform::RegValue&)) {
  // Held for the whole read, so a failed query or delete is not logged either.
  ScopedLogSuppressor quiet;
  const std::string key = GetParamsPath();
  platform::Registry& registry = platform::CurrentRegistry();
  // A missing key and a missing value both give nullopt with nothing deleted.
  if (!registry.KeyExists(key)) return std::nullopt;
  const std::optional<platform::RegValue> raw = registry.QueryValue(key, name);
  if (!raw) return std::nullopt;
  std::optional<T> value = convert(*raw);
  if (!value) registry.DeleteValueIf(key, name, *raw);
  return value;
}

std::optional<std::vector<uint8_t>> AnyBytes(const platform::RegValue& value) {
  return value.bytes;
}

// strtol-style: optional white space and sign, then digits. end receives the first unread char.
bool ScanInteger(const std::string& text, long long* value, const char** end) {
  // Cleared first because strtoll sets errno only on failure, so a stale ERANGE from earlier would
  // reject a good number.
  errno = 0;
  char* stop = nullptr;
  *value = std::strtoll(text.c_str(), &stop, 10);
  *end = stop;
  // False when no digit was read ("" or "abc") or on overflow, where strtoll clamps and sets
  // ERANGE; "12x" gives 12 and true, with end at 'x'.
  return stop != text.c_str() && errno != ERANGE;
}

std::optional<int> WholeInt(const std::string& text) {
  long long value = 0;
  const char* end = nullptr;
  // The whole text must be the number: "12" passes and "12 " fails, while leading white space is
  // skipped by strtoll.
  if (!ScanInteger(text, &value, &end) || *end != '\0') return std::nullopt;
  // "3000000000" scans as a long long but is rejected here.
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int>(value);
}

}  // namespace

std::optional<std::string> ReadParamString(const std::string& name) {
  return ReadOrDelete<std::string>(name, &platform::StringOfValue);
}

std::optional<std::vector<uint8_t>> ReadParamBinary(const std::string& name) {
  return ReadOrDelete<std::vector<uint8_t>>(name, &AnyBytes);
}

std::optional<uint32_t> ReadParamNumber(const std::string& name) {
  return ReadOrDelete<uint32_t>(name, &platform::DwordOfValue);
}

bool WriteParamString(const std::string& name, const std::string& text) {
  ScopedLogSuppressor quiet;
  return platform::WriteRegString(GetParamsPath(), name, text);
}

bool WriteParamBinary(const std::string& name, const std::vector<uint8_t>& bytes) {
  ScopedLogSuppressor quiet;
  return platform::WriteRegBinary(GetParamsPath(), name, bytes);
}

bool WriteParamNumber(const std::string& name, uint32_t value) {
  ScopedLogSuppressor quiet;
  return platform::WriteRegDword(GetParamsPath(), name, value);
}

std::string GetParamString(const std::string& name, const std::string& default_value) {
  return ReadParamString(name).value_or(default_value);
}

void SetParamString(const std::string& name, const std::string& text) {
  WriteParamString(name, text);
}

bool GetParamBool(const std::string& name, bool default_value) {
  std::optional<uint32_t> v = ReadParamNumber(name);
  return v ? *v != 0 : default_value;
}

void SetParamBool(const std::string& name, bool value) { WriteParamNumber(name, value ? 1 : 0); }

int32_t GetParamInt(const std::string& name, int32_t default_value) {
  std::optional<uint32_t> v = ReadParamNumber(name);
  // The DWORD comes back as the same 32 bits, so 4294967295, written by SetParamInt(-1), reads as
  // -1.
  return v ? static_cast<int32_t>(*v) : default_value;
}

void SetParamInt(const std::string& name, int32_t value) {
  WriteParamNumber(name, static_cast<uint32_t>(value));
}

int64_t GetParamInt64(const std::string& name, int64_t default_value) {
  std::optional<std::string> text = ReadParamString(name);
  if (!text) return default_value;
  long long value = 0;
  const char* end = nullptr;
  // Text is never deleted here: "42abc" reads as 42 and "abc" as the default, and either stays
  // stored.
  if (!ScanInteger(*text, &value, &end)) return default_value;
  return static_cast<int64_t>(value);
}

void SetParamInt64(const std::string& name, int64_t value) {
  // Room for "-9223372036854775808", 20 characters and the terminator.
  char buffer[32];
  snprintf(buffer, sizeof buffer, "%" PRId64, value);
  WriteParamString(name, buffer);
}

int64_t GetParamDateTime(const std::string& name) {
  std::optional<std::string> text = ReadParamString(name);
  if (!text) return 0;
  // Unparsable text stays stored, and each read of it gives 0.
  return ParseLocalDateTime(*text).value_or(0);
}

void SetParamDateTime(const std::string& name, int64_t unix_seconds) {
  WriteParamString(name, FormatLocalDateTime(unix_seconds));
}

std::pair<int, int> GetParamPair(const std::string& name) {
  std::string text = GetParamString(name, std::string());
  size_t comma = text.find(',');
  if (text.empty() || comma == std::string::npos) return {-1, -1};
  std::optional<int> first = WholeInt(text.substr(0, comma));
  // Runs from just after the first comma to the end: "1,2,3" gives "2,3", which WholeInt rejects,
  // so the pair is (-1, -1).
  std::optional<int> second = WholeInt(text.substr(comma + 1));
  if (!first || !second) return {-1, -1};
  return {*first, *second};
}

void SetParamPair(const std::string& name, std::pair<int, int> value) {
  char buffer[32];
  // The widest text, "-2147483648,-2147483648", is 23 characters.
  snprintf(buffer, sizeof buffer, "%d,%d", value.first, value.second);
  WriteParamString(name, buffer);
}

}  // namespace zarn
