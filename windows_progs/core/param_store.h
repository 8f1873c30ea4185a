// The parameter store: every setting the programs share is one named value under the registry
// key GetParamsPath() ("HKLM\Software\Zarn\params"), for example "options.throttle".
//
// Storage forms: text (string value), boolean and 32-bit number (DWORD values; any non-zero
// number reads as true), 64-bit number (decimal text), date-time (local time as text
// "%Y-%m-%d %H:%M:%S"), pair (text "%d,%d") and enciphered text (param_cipher.h).
//
// Every call goes to the registry at once; nothing is cached. Calls are safe from any thread;
// the registry serialises single values and no call here spans two values. Registry errors are
// silent: reads fall back to the default, raw writes report false, typed setters nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn {

// Raw operations. Logging is switched off on the calling thread for the call, so the registry
// layer's own failures never reach the log. A read returns nullopt when the key or the value is
// missing; a string or number read of a value of another registry type deletes that value, so
// the caller's default takes its place from then on (only that value: one written meanwhile by
// another program stays). The key is never created by a read.
std::optional<std::string> ReadParamString(const std::string& name);
// The value's byte image whatever its registry type (an empty string value is two zero bytes).
std::optional<std::vector<uint8_t>> ReadParamBinary(const std::string& name);
std::optional<uint32_t> ReadParamNumber(const std::string& name);
// Writers create the key (with missing parents) first. False on any registry failure.
bool WriteParamString(const std::string& name, const std::string& text);
bool WriteParamBinary(const std::string& name, const std::vector<uint8_t>& bytes);
bool WriteParamNumber(const std::string& name, uint32_t value);

// Typed operations: the default when the raw read finds nothing usable.
std::string GetParamString(const std::string& name, const std::string& default_value);
void SetParamString(const std::string& name, const std::string& text);
bool GetParamBool(const std::string& name, bool default_value);
void SetParamBool(const std::string& name, bool value);
int32_t GetParamInt(const std::string& name, int32_t default_value);
void SetParamInt(const std::string& name, int32_t value);
// The leading signed decimal number of the text (anything after it is ignored); the default when
// the text does not start with one or it does not fit 64 bits.
int64_t GetParamInt64(const std::string& name, int64_t default_value);
void SetParamInt64(const std::string& name, int64_t value);
// Unix seconds; 0 when the value is missing or its text does not parse (ParseLocalDateTime).
int64_t GetParamDateTime(const std::string& name);
void SetParamDateTime(const std::string& name, int64_t unix_seconds);
// (-1, -1) when the text is empty, or the part before the first comma or the part after it is
// not a whole decimal number.
std::pair<int, int> GetParamPair(const std::string& name);
void SetParamPair(const std::string& name, std::pair<int, int> value);

}  // namespace zarn
