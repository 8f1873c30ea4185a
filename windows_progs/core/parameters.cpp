/*
 * Gives each named parameter one getter and one setter that fix its name, storage form and
 * default. Most are built on param_store's typed calls; the account name, password and encryption
 * type use the enciphered calls of param_cipher instead. Nothing is held here, so each getter
 * reads again on every call. Two accessors do more than one call: SetScheduledInterval also zeroes
 * the last scheduled backup, and GetHistoryWindowSize parses its text with ParseHistoryWindowSize
 * instead of GetParamPair.
 */
#include "core/parameters.h"

#include <cstdio>
#include <charconv>
#include <cstdlib>
#include <optional>

#include "core/param_cipher.h"
#include "core/param_names.h"
#include "core/param_store.h"

namespace zarn {

// ok goes straight to GetEncryptedParam, and is null when the caller leaves it out; the empty text
// is the default.
std::string GetAccountUserName(bool* ok) { return GetEncryptedParam(param::kUserName, "", ok); }
bool SetAccountUserName(const std::string& user_name) {
  return SetEncryptedParam(param::kUserName, user_name);
}
std::string GetAccountPassword(bool* ok) { return GetEncryptedParam(param::kPassword, "", ok); }
bool SetAccountPassword(const std::string& password) {
  return SetEncryptedParam(param::kPassword, password);
}

bool LoadAccountUserName(std::string* user_name) {
  // Starts false, so the result is true only when GetEncryptedParam sets it.
  bool ok = false;
  *user_name = GetAccountUserName(&ok);
  return ok;
}

int32_t GetEncryptionType(bool* ok) {
  std::string text = GetEncryptedParam(param::kEncryptionType, "", ok);
  // Empty text stands both for the missing value and for the default after a failed read, and both
  // give 2.
  if (text.empty()) return 2;
  // There is no end check: "1x" gives 1, "x" gives 0, and the long is narrowed to 32 bits.
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

bool SetEncryptionType(long type) {
  char buffer[32];
  // 32 bytes hold any 64-bit long in decimal.
  snprintf(buffer, sizeof buffer, "%ld", type);
  return SetEncryptedParam(param::kEncryptionType, buffer);
}

bool IsConfigured() { return GetParamBool(param::kConfigured, false); }
void SetConfigured(bool configured) { SetParamBool(param::kConfigured, configured); }
// Defaults to true, so with no stored value both scans read as pending.
bool GetSetScanPending() { return GetParamBool(param::kSetScan, true); }
void SetSetScanPending(bool pending) { SetParamBool(param::kSetScan, pending); }
bool GetFsScanPending() { return GetParamBool(param::kFsScan, true); }
void SetFsScanPending(bool pending) { SetParamBool(param::kFsScan, pending); }
bool IsSuspended() { return GetParamBool(param::kSuspend, false); }
void SetSuspended(bool suspended) { SetParamBool(param::kSuspend, suspended); }
// Stored as decimal text, so any text starting with a number reads as that number.
int64_t GetWarningDays() { return GetParamInt64(param::kWarningDays, 7); }
void SetWarningDays(int64_t days) { SetParamInt64(param::kWarningDays, days); }
bool GetOpenFileBackup() { return GetParamBool(param::kOpenFile, true); }
void SetOpenFileBackup(bool enabled) { SetParamBool(param::kOpenFile, enabled); }
bool GetZarnPrepare() { return GetParamBool(param::kZarnPrepare, true); }
void SetZarnPrepare(bool enabled) { SetParamBool(param::kZarnPrepare, enabled); }
bool GetZarnSend() { return GetParamBool(param::kZarnSend, true); }
void SetZarnSend(bool enabled) { SetParamBool(param::kZarnSend, enabled); }
// The default is returned as is when the value is missing; the schedule text is not checked here.
std::string GetThrottleSchedule() { return GetParamString(param::kThrottle, "0:86400:-1"); }
void SetThrottleSchedule(const std::string& schedule) { SetParamString(param::kThrottle, schedule); }
// Read only; this file has no setter for it.
std::string GetActiveThrottleSchedule() { return GetParamString(param::kZarnThrottle, ""); }
bool GetOptionGrayList() { return GetParamBool(param::kGrayList, false); }
void SetOptionGrayList(bool show_all) { SetParamBool(param::kGrayList, show_all); }
bool GetRebase() { return GetParamBool(param::kRebase, true); }
void SetRebase(bool rebase) { SetParamBool(param::kRebase, rebase); }
int64_t GetLastScan() { return GetParamDateTime(param::kLastScan); }
void SetLastScan(int64_t unix_seconds) { SetParamDateTime(param::kLastScan, unix_seconds); }
int64_t GetLastSimpleMap() { return GetParamDateTime(param::kLastSimpleMap); }
void SetLastSimpleMap(int64_t unix_seconds) { SetParamDateTime(param::kLastSimpleMap, unix_seconds); }
int64_t GetLastRequiredVersion() { return GetParamInt64(param::kLastRequiredVersion, 0); }
void SetLastRequiredVersion(int64_t version) { SetParamInt64(param::kLastRequiredVersion, version); }
int64_t GetManifestMTime() { return GetParamDateTime(param::kManifestMTime); }
void SetManifestMTime(int64_t unix_seconds) { SetParamDateTime(param::kManifestMTime, unix_seconds); }

bool GetOptionNotify() { return GetParamBool(param::kNotify, true); }
void SetOptionNotify(bool value) { SetParamBool(param::kNotify, value); }
bool GetOptionProgress() { return GetParamBool(param::kProgress, true); }
void SetOptionProgress(bool value) { SetParamBool(param::kProgress, value); }
bool GetOptionAutoLogin() { return GetParamBool(param::kAutoLogin, true); }
void SetOptionAutoLogin(bool value) { SetParamBool(param::kAutoLogin, value); }
bool GetOptionQuotaWarn() { return GetParamBool(param::kQuotaWarn, true); }
void SetOptionQuotaWarn(bool value) { SetParamBool(param::kQuotaWarn, value); }
bool GetOptionTooltips() { return GetParamBool(param::kTooltips, true); }
void SetOptionTooltips(bool value) { SetParamBool(param::kTooltips, value); }
bool GetOptionAutoUpdate() { return GetParamBool(param::kAutoUpdate, false); }
void SetOptionAutoUpdate(bool value) { SetParamBool(param::kAutoUpdate, value); }
bool GetOptionShowHiddenSets() { return GetParamBool(param::kShowHiddenSets, false); }
void SetOptionShowHiddenSets(bool value) { SetParamBool(param::kShowHiddenSets, value); }
std::pair<int, int> GetConfigWindowLocation() { return GetParamPair(param::kConfigWindowLocation); }
void SetConfigWindowLocation(std::pair<int, int> position) {
  SetParamPair(param::kConfigWindowLocation, position);
}
std::pair<int, int> GetConfigWindowSize() { return GetParamPair(param::kConfigWindowSize); }
void SetConfigWindowSize(std::pair<int, int> size) { SetParamPair(param::kConfigWindowSize, size); }
bool GetConfigWindowMaximized() { return GetParamBool(param::kConfigWindowIsMaximized, false); }
void SetConfigWindowMaximized(bool maximized) {
  SetParamBool(param::kConfigWindowIsMaximized, maximized);
}
int32_t GetConfigWindowTab() { return GetParamInt(param::kConfigWindowTab, 0); }
void SetConfigWindowTab(int32_t tab) { SetParamInt(param::kConfigWindowTab, tab); }
// Examples: "800,600" is (800, 600), "800" is (800, 800), "1,2,3" is (1, 3), and "800,x" is (-1,
// -1).
std::pair<int, int> ParseHistoryWindowSize(const std::string& text) {
  if (text.empty()) return {-1, -1};
  auto whole = [](const std::string& part) -> std::optional<int> {
    int value = 0;
    const char* end = part.data() + part.size();
    const auto [stop, error] = std::from_chars(part.data(), end, value);
    // from_chars takes no '+' sign or white space, and stop != end rejects trailing text, so "
    // 800", "+800" and "800px" all fail; an empty part, as in ",600", fails too.
    if (part.empty() || error != std::errc() || stop != end) return std::nullopt;
    return value;
  };
  // substr(0, npos) is the whole text when there is no comma.
  const std::optional<int> width = whole(text.substr(0, text.find(',')));
  const size_t last = text.rfind(',');
  const std::optional<int> height = whole(last == std::string::npos ? text : text.substr(last + 1));
  if (!width || !height) return {-1, -1};
  return {*width, *height};
}
std::pair<int, int> GetHistoryWindowSize() {
  // A missing value reads as empty text, hence (-1, -1); SetHistoryWindowSize writes "%d,%d",
  // which always parses back.
  return ParseHistoryWindowSize(GetParamString(param::kHistoryWindowSize, std::string()));
}
void SetHistoryWindowSize(std::pair<int, int> size) { SetParamPair(param::kHistoryWindowSize, size); }
int64_t GetLastIgnoreVersion() { return GetParamInt64(param::kLastIgnoreVersion, 0); }
void SetLastIgnoreVersion(int64_t version) { SetParamInt64(param::kLastIgnoreVersion, version); }

bool GetSchedulingAutomatic() { return GetParamBool(param::kSchedulingAutomatic, true); }
void SetSchedulingAutomatic(bool automatic) { SetParamBool(param::kSchedulingAutomatic, automatic); }
int64_t GetAutomaticMinIdle() { return GetParamInt64(param::kAutomaticMinIdle, 30); }
void SetAutomaticMinIdle(int64_t minutes) { SetParamInt64(param::kAutomaticMinIdle, minutes); }
// Stored as text, so a value such as "60%" reads as 60.
int64_t GetAutomaticMaxLoad() { return GetParamInt64(param::kAutomaticMaxLoad, 60); }
void SetAutomaticMaxLoad(int64_t percent) { SetParamInt64(param::kAutomaticMaxLoad, percent); }
int64_t GetScheduledInterval() { return GetParamInt64(param::kScheduledInterval, 1); }
void SetScheduledInterval(int64_t days) {
  SetParamInt64(param::kScheduledInterval, days);
  // Runs after the interval write whatever that write's outcome, since SetParamInt64 reports
  // nothing.
  SetLastScheduledBackup(0);
}
TimeOfDay GetScheduledTime() {
  // Text that ParseTimeOfDay rejects is left stored and is read as the value-initialised
  // TimeOfDay.
  return ParseTimeOfDay(GetParamString(param::kScheduledTime, "00:00:00")).value_or(TimeOfDay{});
}
void SetScheduledTime(const TimeOfDay& time) {
  SetParamString(param::kScheduledTime, FormatTimeOfDay(time));
}
int64_t GetLastScheduledBackup() { return GetParamDateTime(param::kLastScheduledBackup); }
void SetLastScheduledBackup(int64_t unix_seconds) {
  SetParamDateTime(param::kLastScheduledBackup, unix_seconds);
}
int64_t GetLastUnscheduledBackup() { return GetParamDateTime(param::kLastUnscheduledBackup); }
void SetLastUnscheduledBackup(int64_t unix_seconds) {
  SetParamDateTime(param::kLastUnscheduledBackup, unix_seconds);
}
// A constant, never read from the registry.
int GetAutomaticBackupInterval() { return AUTOMATIC_BACKUP_GAP_MINUTES; }

// Stored as decimal text; -1 is kept like any other number.
int64_t GetCacheQuota() { return GetParamInt64(param::kCacheQuota, 0); }
void SetCacheQuota(int64_t bytes) { SetParamInt64(param::kCacheQuota, bytes); }
int64_t GetCacheQuotaUsed() { return GetParamInt64(param::kCacheQuotaUsed, 0); }
void SetCacheQuotaUsed(int64_t bytes) { SetParamInt64(param::kCacheQuotaUsed, bytes); }
// Gives 0 both when the value is missing and when the stored text does not parse.
int64_t GetCacheQuotaUsedTime() { return GetParamDateTime(param::kCacheQuotaUsedTime); }
void SetCacheQuotaUsedTime(int64_t unix_seconds) {
  SetParamDateTime(param::kCacheQuotaUsedTime, unix_seconds);
}

}  // namespace zarn
