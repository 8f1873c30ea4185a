#include "core/filter_log_updater.h"

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "core/change_database.h"
#include "core/filter_device.h"
#include "core/filter_log_lock.h"
#include "core/filter_log_parser.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/result_codes.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr uint32_t kBlackListRebuildPasses = 360;
constexpr int kOldLogLookahead = 9;
// 100 ns units between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;
constexpr uint32_t kOwnerAndGroupReadWrite = 0660;

std::atomic<uint32_t> pass_count{0};
// The log that a watcher which named no earlier one was switched to: its first, which starts
// with STARTUP by design; empty once parsed. Process-wide like the pass counter, since the
// backup run's passes use updaters of their own; read and written only under the filter-log
// lock.
std::string first_watcher_log;

platform::FileSystem& Files() { return platform::CurrentFileSystem(); }

bool LogExists(const std::string& name) {
  platform::FileInfo info;
  return Files().Stat(name, false, &info) == 0;
}

int64_t FileSize(const std::string& name) {
  platform::FileInfo info;
  return Files().Stat(name, false, &info) == 0 ? info.size : 0;
}

bool DeleteLog(const std::string& name) { return Files().Delete(name) == 0; }

// 0 when the entry is a log the watcher wrote, else why not. Anything else under a log's name
// (a member may put entries into the data folder) is never read, written or counted.
int WatcherLogError(const std::string& name) {
  std::unique_ptr<platform::File> file;
  return Files().Open(name, WatcherLogOptions(), &file);
}

}  // namespace

bool EmptyFilterLog(const std::string& name) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.disposition = platform::FileDisposition::kCreateAlways;
  options.create_mode = kOwnerAndGroupReadWrite;
  options.owner = platform::FileOwner::kProcess;  // anything else there is replaced
  std::unique_ptr<platform::File> file;
  if (Files().Open(name, options, &file) != 0) return false;
  if (file->Close() != 0) return false;
  // An existing file keeps its mode when it is emptied.
  return Files().SetMode(name, kOwnerAndGroupReadWrite) == 0;
}

namespace {

struct FileFacts {
  int64_t size;
  int64_t mtime_unix;       // seconds
  int64_t last_write_time;  // 100 ns units since 1601
};

// A regular file's size and times (symbolic links followed); nullopt otherwise.
std::optional<FileFacts> StatRegularFile(const std::string& windows_path) {
  platform::FileInfo info;
  if (Files().Stat(windows_path, true, &info) != 0) return std::nullopt;
  if (info.attributes & (platform::kAttrDirectory | platform::kAttrDevice)) return std::nullopt;
  return FileFacts{info.size, info.modification_time,
                   kFileTimeUnixEpoch + info.modification_time * 10000000 +
                       info.modification_time_ns / 100};
}

}  // namespace

uint32_t FilterLogPassCount() { return pass_count.load(); }

std::string FilterLogName(const std::string& base, int index) {
  return index == 0 ? base : base + "." + std::to_string(index);
}

FilterLogUpdater::FilterLogUpdater(FilterControl& control, FilterLogEnvironment& env,
                                   int64_t change_database_limit)
    : control_(control), env_(env), change_database_limit_(change_database_limit) {}

FilterLogUpdater::~FilterLogUpdater() { Stop(); }

bool FilterLogUpdater::Start() {
  return thread_.Start([this] { Entry(); });
}

void FilterLogUpdater::Stop() {
  thread_.RequestStop();
  thread_.Join();
}

void FilterLogUpdater::Entry() {
  for (;;) {
    SleepUnlessStopped(kPassIntervalMs);
    if (ThreadShouldStop()) return;
    UpdateFilterLog(true, nullptr);
    if (ThreadShouldStop()) return;
  }
}

int32_t FilterLogUpdater::UpdateFilterLog(bool take_lock, const FilterLogManifest* manifest) {
  std::optional<FilterLogLockHolder> hold;
  if (take_lock) hold.emplace();

  if (++pass_count % kBlackListRebuildPasses == 0) env_.RebuildBlackList();

  int64_t blind_time = -1;
  pass_blind_marks_ = 0;
  int32_t result = RotateFilterLog(blind_time);
  const int64_t now = platform::CurrentClock().TickMs();
  if (blind_time != -1) {
    const LogLevel level = blind_expected_ || NothingBackedUpYet() ? LOG_MESSAGE : LOG_ERROR;
    // A user can make the watcher lose track at every pass: one line a minute says so.
    if (const int64_t passes = blind_passes_.Add(now)) {
      if (passes > 1) {
        LogRecord(level,
                  "Filter went blind %" PRId64 " times in the last minute, performing log "
                  "recovery steps.",
                  passes);
      } else {
        if (pass_blind_marks_ > 0) LogBlindMarks(level, pass_blind_marks_);
        LogRecord(level, "Filter went blind, performing log recovery steps.");
      }
    }
    std::unique_ptr<FilterLogManifest> stored;
    if (!manifest) {
      stored = env_.LoadStoredManifest();
      manifest = stored.get();
    }
    RecoverBlindFilter(blind_time, manifest);
    env_.RequestScans();
  } else {
    if (const int64_t passes = blind_passes_.TakeDue(now)) {
      LogError("Filter went blind %" PRId64 " more times in the last minute; the log recovery "
               "steps were performed each time.",
               passes);
    }
    if (result != RESULT_OK) {
      // A watcher that never had a log (a new installation) names no old one.
      LogRecord(result == FILTER_NO_OLD_LOG && NothingBackedUpYet() ? LOG_MESSAGE : LOG_ERROR,
                "Filter log rotate failed (%d), resetting file states.", result);
      if (env_.ResetFileStates()) {
        ClearChangeDatabase();
      } else {
        // The tracked states stay, and so must the records that tell their changes.
        RebaseAtNextBackup();
      }
      env_.RequestScans();
    }
  }
  env_.EnumerateMountPoints();
  return result;
}

void FilterLogUpdater::RebaseAtNextBackup() {
  LogError("Unable to reset file states; the next backup resets them before it computes "
           "changes");
  env_.RequestRebase();
}

bool FilterLogUpdater::NothingBackedUpYet() { return !env_.HasTrackedFiles(); }

int32_t FilterLogUpdater::RotateFilterLog(int64_t& blind_time) {
  uint32_t status = control_.GetFilterStatus();
  if (status != 0) {
    LogError("Filter error: %08x", status);
    if (status == kFilterStatusListUnreadable) {
      // The list is derived from the configuration: writing it again puts the watches back.
      LogWarning("Filter cannot read its folder list; writing it again from the configuration");
      env_.RewriteFilterList();
    }
    return FILTER_ERROR;
  }

  const std::string base = GetDataFilePath(4);
  int index = 0;
  while (LogExists(FilterLogName(base, index))) ++index;
  std::string new_log = FilterLogName(base, index);

  std::string previous;
  bool switched = control_.SwitchFilterLogFile(new_log, previous);
  if (!switched && index == 0) {
    new_log += ".1";
    index = 1;
    previous.clear();
    switched = control_.SwitchFilterLogFile(new_log, previous);
    if (!switched) {
      LogError("Failed to rotate filter log: filter refused new log file");
      return FILTER_REFUSED_LOG;
    }
  }
  if (!switched) previous.clear();
  if (previous.empty()) {
    LogRecord(NothingBackedUpYet() ? LOG_MESSAGE : LOG_ERROR,
              "Filter did not return an old log file");
    first_watcher_log = new_log;
    return FILTER_NO_OLD_LOG;
  }

  blind_time = -1;
  blind_expected_ = false;
  std::vector<std::string> old_logs;
  int64_t total_size = 0;
  for (int i = 0; i <= index + kOldLogLookahead; ++i) {
    if (i == index) continue;
    std::string name = FilterLogName(base, i);
    if (!LogExists(name)) continue;
    if (int error = WatcherLogError(name)) {
      if (error != ENOENT) {
        LogWarning("Removed %s: not a log of the filter (%s)", name.c_str(), std::strerror(error));
        DeleteLog(name);
      }
      continue;
    }
    old_logs.push_back(name);
    total_size += FileSize(name);
  }
  if (old_logs.size() > 1 && total_size > kFilterLogsSizeLimit) {
    for (const std::string& name : old_logs) DeleteLog(name);
    return FILTER_LOGS_TOO_LARGE;
  }
  // The file's size first: it costs no lock, and the rows take no more.
  if (FileSize(GetDataFilePath(3)) > change_database_limit_) {
    if (const int64_t used = ChangeDatabaseUsedBytes(); used > change_database_limit_) {
      LogError("The change database holds %lld bytes of changes; filter logs deleted unparsed",
               static_cast<long long>(used));
      for (const std::string& name : old_logs) DeleteLog(name);
      return FILTER_LOGS_TOO_LARGE;
    }
  }

  const bool first_log =
      !first_watcher_log.empty() && platform::SamePath(previous, first_watcher_log);
  int32_t result = ParseFilterLog(previous, env_, blind_time, first_log, &pass_blind_marks_);
  if (result != RESULT_OK && result != FILTER_BLIND) return result;
  first_watcher_log.clear();
  blind_expected_ = first_log && result == FILTER_BLIND;

  for (const std::string& name : old_logs) {
    if (!platform::SamePath(name, previous)) {
      LogWarning("Parsing old log file: %s", name.c_str());
      int64_t own_blind_time = -1;
      int32_t parsed = ParseFilterLog(name, env_, own_blind_time, false, &pass_blind_marks_);
      if (parsed == FILTER_BLIND) {
        blind_expected_ = false;
        if (blind_time == -1 || own_blind_time < blind_time) blind_time = own_blind_time;
      } else if (parsed != RESULT_OK) {
        LogWarning("Unable to parse log file: %s (%d)", name.c_str(), parsed);
        // Its changes are lost with it: the pass's reset has to make them good.
        if (result == RESULT_OK) result = parsed;
      }
    }
    if (!DeleteLog(name) && result != RESULT_OK) {
      LogWarning("Unable to delete log file: %s; truncating it instead.", name.c_str());
      if (!EmptyFilterLog(name)) LogWarning("Unable to truncate log file: %s", name.c_str());
    }
  }
  return result;
}

void FilterLogUpdater::RecoverBlindFilter(int64_t blind_time, const FilterLogManifest* manifest) {
  const std::optional<std::vector<std::string>> tracked = env_.ListTrackedFiles();
  if (!tracked) {
    RebaseAtNextBackup();
    return;
  }
  std::vector<std::string> marked;
  for (const std::string& path : *tracked) {
    std::optional<FileFacts> file = StatRegularFile(path);
    std::optional<ManifestFileFacts> known;
    if (file && manifest) known = manifest->FindFile(path);
    if (!file || !known) {
      marked.push_back(path);
      continue;
    }
    int64_t stored_size = file->size / 8 * 8 + 8;
    if (static_cast<uint32_t>(file->mtime_unix) == known->mtime && stored_size == known->size)
      continue;
    // The file differs from its last backup: unchanged while blind only when the
    // ChangeDatabase holds its last write from before the blind period.
    int64_t last_change = GetLastChangeTime(env_.SplitVolumePath(path));
    if (file->last_write_time != 0 && last_change != -1 &&
        last_change >= file->last_write_time && last_change < blind_time)
      continue;
    marked.push_back(path);
  }
  if (!marked.empty() && !env_.MarkForWholeSend(marked)) RebaseAtNextBackup();
}

}  // namespace zarn
