// Names of the values in the parameter store (param_store.h). Code reads and writes them through
// the accessors of parameters.h; the names are here for the few places that use the raw store.
#pragma once

namespace zarn::param {

// Each name is a dotted string whose prefix groups related values. Values already stored under a
// name are read only while that exact string stays unchanged, so renaming one orphans the old
// value.
inline constexpr char kUserName[] = "userinfo.username";
inline constexpr char kPassword[] = "userinfo.password";
inline constexpr char kEncryptionType[] = "userinfo.encryption_type";
inline constexpr char kConfigured[] = "options.configured";
inline constexpr char kSetScan[] = "options.set_scan";
inline constexpr char kFsScan[] = "options.fs_scan";
inline constexpr char kSuspend[] = "options.suspend";
inline constexpr char kWarningDays[] = "options.warning_days";
inline constexpr char kOpenFile[] = "options.openfile";
inline constexpr char kZarnPrepare[] = "options.zarnprepare";
inline constexpr char kZarnSend[] = "options.zarnsend";
inline constexpr char kThrottle[] = "options.throttle";
inline constexpr char kZarnThrottle[] = "options.zarnthrottle";
inline constexpr char kGrayList[] = "options.graylist";
inline constexpr char kRebase[] = "options.rebase";
inline constexpr char kLastScan[] = "options.lastscan";
inline constexpr char kLastSimpleMap[] = "options.lastsimplemap";
inline constexpr char kLastRequiredVersion[] = "options.lastrequiredversion";
inline constexpr char kManifestMTime[] = "options.manifestmtime";
inline constexpr char kNotify[] = "options.notify";
inline constexpr char kProgress[] = "options.progress";
inline constexpr char kAutoLogin[] = "options.autologin";
inline constexpr char kQuotaWarn[] = "options.quotawarn";
inline constexpr char kTooltips[] = "options.tooltips";
inline constexpr char kAutoUpdate[] = "options.autoupdate";
inline constexpr char kShowHiddenSets[] = "options.showhiddensets";
inline constexpr char kConfigWindowLocation[] = "options.configwindowlocation";
inline constexpr char kConfigWindowSize[] = "options.configwindowsize";
inline constexpr char kConfigWindowIsMaximized[] = "options.configwindowismaximized";
inline constexpr char kConfigWindowTab[] = "options.configwindowtab";
inline constexpr char kHistoryWindowSize[] = "options.historywindowsize";
inline constexpr char kLastIgnoreVersion[] = "options.lastignoreversion";
// The scheduling values share the "scheduling." prefix.
inline constexpr char kSchedulingAutomatic[] = "scheduling.automatic";
inline constexpr char kAutomaticMinIdle[] = "scheduling.automatic_min_idle";
inline constexpr char kAutomaticMaxLoad[] = "scheduling.automatic_max_load";
inline constexpr char kScheduledInterval[] = "scheduling.scheduled_interval";
inline constexpr char kScheduledTime[] = "scheduling.scheduled_time";
inline constexpr char kLastScheduledBackup[] = "scheduling.last_scheduled_backup";
inline constexpr char kLastUnscheduledBackup[] = "scheduling.last_unscheduled_backup";
// The cache values share the "cache." prefix.
inline constexpr char kCacheQuota[] = "cache.quota";
inline constexpr char kCacheQuotaUsed[] = "cache.quotaused";
inline constexpr char kCacheQuotaUsedTime[] = "cache.quotausedtime";

}  // namespace zarn::param
