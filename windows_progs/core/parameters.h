// Typed accessors of every named parameter (names in param_names.h). Getters return the stored
// value or the default given in the comment; setters write at once (bool-returning setters report
// registry or cipher failure). Date-times are Unix seconds stored as local time text, 0 when
// missing. Pairs are (-1, -1) when missing or malformed. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/date_text.h"

namespace zarn {

// The minimum time between automatic backups (and after the service starts); not a parameter.
constexpr int AUTOMATIC_BACKUP_GAP_MINUTES = 120;

// Account (enciphered). *ok false: the installation keys are unavailable or the value damaged
// (logged); the empty default is returned then.
std::string GetAccountUserName(bool* ok = nullptr);               // ""
bool SetAccountUserName(const std::string& user_name);
std::string GetAccountPassword(bool* ok = nullptr);               // ""
bool SetAccountPassword(const std::string& password);
// Fills *user_name with GetAccountUserName; false as *ok above.
bool LoadAccountUserName(std::string* user_name);
// 0 default data key, 1 personal key (UserKeyFile), 2 not decided (the empty text). Otherwise the
// text's leading decimal number ("1x" is 1); a text without one is 0.
int32_t GetEncryptionType(bool* ok = nullptr);
bool SetEncryptionType(long type);  // "%ld", enciphered

// Engine state and options.
bool IsConfigured();                                    // false
void SetConfigured(bool configured);
bool GetSetScanPending();                               // true
void SetSetScanPending(bool pending);
bool GetFsScanPending();                                // true
void SetFsScanPending(bool pending);
bool IsSuspended();                                     // false
void SetSuspended(bool suspended);
int64_t GetWarningDays();                               // 7
void SetWarningDays(int64_t days);
bool GetOpenFileBackup();                               // true
void SetOpenFileBackup(bool enabled);
bool GetZarnPrepare();                                  // true
void SetZarnPrepare(bool enabled);
bool GetZarnSend();                                     // true
void SetZarnSend(bool enabled);
std::string GetThrottleSchedule();                      // "0:86400:-1"
void SetThrottleSchedule(const std::string& schedule);
std::string GetActiveThrottleSchedule();                // "" (no program writes it)
bool GetOptionGrayList();                               // false: the gray list applies
void SetOptionGrayList(bool show_all);
bool GetRebase();                                       // true
void SetRebase(bool rebase);
int64_t GetLastScan();                                  // 0
void SetLastScan(int64_t unix_seconds);
int64_t GetLastSimpleMap();                             // 0
void SetLastSimpleMap(int64_t unix_seconds);
int64_t GetLastRequiredVersion();                       // 0
void SetLastRequiredVersion(int64_t version);
int64_t GetManifestMTime();                             // 0
void SetManifestMTime(int64_t unix_seconds);

// Display options of the configuration and status programs.
bool GetOptionNotify();                                 // true
void SetOptionNotify(bool value);
bool GetOptionProgress();                               // true
void SetOptionProgress(bool value);
bool GetOptionAutoLogin();                              // true
void SetOptionAutoLogin(bool value);
bool GetOptionQuotaWarn();                              // true
void SetOptionQuotaWarn(bool value);
bool GetOptionTooltips();                               // true
void SetOptionTooltips(bool value);
bool GetOptionAutoUpdate();                             // false
void SetOptionAutoUpdate(bool value);
bool GetOptionShowHiddenSets();                         // false
void SetOptionShowHiddenSets(bool value);
std::pair<int, int> GetConfigWindowLocation();          // (-1, -1)
void SetConfigWindowLocation(std::pair<int, int> position);
std::pair<int, int> GetConfigWindowSize();              // (-1, -1)
void SetConfigWindowSize(std::pair<int, int> size);
bool GetConfigWindowMaximized();                        // false
void SetConfigWindowMaximized(bool maximized);
int32_t GetConfigWindowTab();                           // 0
void SetConfigWindowTab(int32_t tab);
// "w,h": the number before the first comma and the one after the last (a text without a comma
// gives its number for both); (-1, -1) when empty or a part is not a decimal number.
std::pair<int, int> GetHistoryWindowSize();             // (-1, -1)
std::pair<int, int> ParseHistoryWindowSize(const std::string& text);
void SetHistoryWindowSize(std::pair<int, int> size);
int64_t GetLastIgnoreVersion();                         // 0
void SetLastIgnoreVersion(int64_t version);

// Scheduling.
bool GetSchedulingAutomatic();                          // true
void SetSchedulingAutomatic(bool automatic);
int64_t GetAutomaticMinIdle();                          // 30 (minutes)
void SetAutomaticMinIdle(int64_t minutes);
int64_t GetAutomaticMaxLoad();                          // 60 (percent; 0 disables the test)
void SetAutomaticMaxLoad(int64_t percent);
int64_t GetScheduledInterval();                         // 1 (days)
// Also resets the last scheduled backup to 0: the new interval counts from the next start.
void SetScheduledInterval(int64_t days);
// "00:00:00"; a text no time-of-day form reads (ParseTimeOfDay) is 00:00:00.
TimeOfDay GetScheduledTime();
void SetScheduledTime(const TimeOfDay& time);           // "%H:%M:%S"
int64_t GetLastScheduledBackup();                       // 0
void SetLastScheduledBackup(int64_t unix_seconds);
int64_t GetLastUnscheduledBackup();                     // 0
void SetLastUnscheduledBackup(int64_t unix_seconds);
int GetAutomaticBackupInterval();                       // AUTOMATIC_BACKUP_GAP_MINUTES

// Quota as last reported, in bytes (-1: the server does not know it).
int64_t GetCacheQuota();                                // 0
void SetCacheQuota(int64_t bytes);
int64_t GetCacheQuotaUsed();                            // 0
void SetCacheQuotaUsed(int64_t bytes);
// When the server reported the space used above (Unix seconds, "%Y-%m-%d %H:%M:%S" local time):
// what runs sent after it is not in that figure yet. 0: not known.
int64_t GetCacheQuotaUsedTime();                        // 0
void SetCacheQuotaUsedTime(int64_t unix_seconds);

}  // namespace zarn
