#include "core/filter_log_parser.h"

#include <cinttypes>
#include <cstring>
#include <limits>
#include <memory>
#include <set>

#include "core/change_database.h"
#include "core/file_id_cache.h"
#include "core/filter_log_line.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/raw_log_reader.h"
#include "core/result_codes.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// Raised inside the fold when a file's changes could not be recorded; the writer then rolls
// the whole log back so that nothing of it is half kept.
class RecordFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LogFolder {
 public:
  LogFolder(FilterLogEnvironment& env, ChangeDatabase& writer, const VolumeFile& log_file,
            const VolumeFile& database_file, bool first_log)
      : env_(env),
        writer_(writer),
        log_file_(log_file),
        database_file_(database_file),
        first_log_(first_log) {}

  // False when the line is not understood (its warning has been written).
  bool Line(const std::string& line) {
    int64_t time = 0;
    if (!Understood(line, &time)) return false;
    last_time_ = time;
    return true;
  }
  // Bytes that are no readable line: what they said is lost.
  void Damaged(int64_t bytes);

  bool blind() const { return blind_; }
  int64_t blind_marks() const { return blind_marks_; }
  // The marks are expected: nothing can have been missed.
  bool blind_expected() const { return first_log_ || !env_.HasTrackedFiles(); }
  int64_t blind_time() const { return blind_time_; }
  int64_t damaged_bytes() const { return damaged_bytes_; }
  bool damaged() const { return damaged_; }
  // The time of the last line read before the first damage (0 when none was).
  int64_t damage_time() const { return damage_time_; }
  const std::set<std::string>& created() const { return created_; }
  const std::set<std::string>& removed() const { return removed_; }

 private:
  bool Understood(const std::string& line, int64_t* time);
  void ControlLine(const FilterLogFields& fields);
  // The files row id; v becomes its long form when the row is looked up by it.
  int64_t FileId(int type, VolumeFile& v);

  FilterLogEnvironment& env_;
  ChangeDatabase& writer_;
  const VolumeFile& log_file_;
  const VolumeFile& database_file_;
  const bool first_log_;
  bool shutdown_seen_ = false;
  bool blind_ = false;
  int64_t blind_time_ = -1;
  int64_t blind_marks_ = 0;
  int64_t last_time_ = 0;
  bool damaged_ = false;
  int64_t damaged_bytes_ = 0;
  int64_t damage_time_ = 0;
  std::set<std::string> created_;
  std::set<std::string> removed_;
};

void LogFolder::Damaged(int64_t bytes) {
  if (!damaged_) damage_time_ = last_time_;
  damaged_ = true;
  damaged_bytes_ += bytes;
}

bool LogFolder::Understood(const std::string& line, int64_t* line_time) {
  std::optional<FilterLogFields> fields = SplitFilterLogLine(line);
  std::optional<int64_t> time;
  if (fields) time = ParseFilterLogTime(fields->time);
  if (!fields || !time) {
    LogWarning("Invalid filter log line: %s", line.c_str());
    return false;
  }
  *line_time = *time;
  if (fields->path == "VKT" && !env_.IsKnownVolumeDevice(std::string(fields->device))) {
    ControlLine(*fields);
    return true;
  }
  VolumeFile v{std::string(fields->device), std::string(fields->path)};
  if (v == log_file_ || v == database_file_ || env_.IsBlackListed(env_.JoinVolumePath(v)))
    return true;
  std::optional<int> type = FilterLogOperationType(fields->operation);
  if (!type) {
    std::string word(fields->operation);
    LogWarning("Unknown filter log operation: %s", word.c_str());
    return false;
  }

  int64_t start = 0;
  int64_t end = 0;
  if (*type == CHANGE_OP_WRITE) {
    if (!fields->parameter) {
      LogWarning("Invalid filter log write entry: %s", line.c_str());
      return false;
    }
    std::optional<FilterLogRange> range = ParseFilterLogWriteParam(*fields->parameter);
    if (!range || range->first > std::numeric_limits<int64_t>::max() - range->second) {
      std::string param(*fields->parameter);
      LogWarning("Invalid filter log write param: %s", param.c_str());
      return false;
    }
    start = range->first;
    end = range->first + range->second;
  } else if (*type == CHANGE_OP_TRUNCATE) {
    if (!fields->parameter) {
      LogWarning("Invalid filter log truncate entry: %s", line.c_str());
      return false;
    }
    std::optional<FilterLogRange> range = ParseFilterLogTruncateParam(*fields->parameter);
    if (!range) {
      std::string param(*fields->parameter);
      LogWarning("Invalid filter log truncate param: %s", param.c_str());
      return false;
    }
    start = range->first;
    end = range->second;
  }

  int64_t id = FileId(*type, v);
  if (id == -1) throw RecordFailure("no files row for " + v.device + v.path);
  if (!writer_.AddOp(id, *type, *time, start, end))
    throw RecordFailure("operation on " + v.device + v.path + " not recorded");

  if (*type == CHANGE_OP_CREATE || *type == CHANGE_OP_RENAME || *type == CHANGE_OP_DELETE) {
    std::string full = env_.JoinVolumePath(v);
    if (full.empty()) return true;
    if (*type == CHANGE_OP_CREATE) {
      // It stays among the removed: those go first (see ParseFilterLog), and a folder removed
      // earlier in the log takes the files it had with it even when its name is back.
      created_.insert(full);
    } else {
      // What was created below it before is gone with it.
      created_.erase(full);
      created_.erase(created_.lower_bound(full + '\\'), created_.lower_bound(full + ']'));
      removed_.insert(full);
    }
  }
  return true;
}

void LogFolder::ControlLine(const FilterLogFields& fields) {
  if (fields.device == "SHUTDOWN") {
    shutdown_seen_ = true;
  } else if (fields.device == "STARTUP") {
    if (shutdown_seen_) {
      shutdown_seen_ = false;
    } else {
      // Blind from the first mark on: a later one adds nothing the recovery does not cover.
      const int64_t time = *ParseFilterLogTime(fields.time);
      if (!blind_ || time < blind_time_) blind_time_ = time;
      blind_ = true;
      ++blind_marks_;
    }
  }
}

int64_t LogFolder::FileId(int type, VolumeFile& v) {
  FileIdCache& cache = ProcessFileIdCache();
  std::string key = FileIdCache::Key(v.device, v.path);
  if (type == CHANGE_OP_RENAME || type == CHANGE_OP_DELETE) {
    cache.Erase(key);
    return writer_.AddFile(v);
  }
  if (type != CHANGE_OP_CREATE) {
    if (std::optional<int64_t> id = cache.Find(key)) return *id;
  }
  v = env_.NormalizeVolumePath(v);
  int64_t id = writer_.AddFile(v);
  if (id != -1) cache.Put(key, id);
  return id;
}

// Hands each line of the log to the folder. The watcher writes whole lines, so a stretch that
// is no line, or an unfinished last line that is not understood, is a write that was torn.
void FoldFile(platform::File& file, LogFolder& folder, int* read_error) {
  RawLogReader reader(file);
  RawLogPiece piece;
  while (reader.Next(&piece)) {
    if (piece.kind == RawLogPiece::Kind::kDamaged) {
      folder.Damaged(piece.size);
    } else if (!folder.Line(piece.line) && !piece.terminated) {
      folder.Damaged(piece.size);
    }
  }
  *read_error = reader.read_error();
  if (*read_error != 0) folder.Damaged(0);
}

VolumeFile SplitWindowsPath(FilterLogEnvironment& env, const std::string& path) {
  if (path.empty()) return {};
  return env.SplitVolumePath(path);
}

}  // namespace

void LogBlindMarks(LogLevel level, int64_t marks) {
  if (marks == 1) {
    LogRecord(level, "Filter blind from fresh install or improper shutdown");
  } else {
    LogRecord(level, "Filter blind from fresh install or improper shutdown (%" PRId64 " marks)",
              marks);
  }
}

platform::OpenOptions WatcherLogOptions() {
  platform::OpenOptions options;
  options.owner = platform::FileOwner::kProcess;
  return options;
}

int32_t ParseFilterLog(const std::string& log_path, FilterLogEnvironment& env,
                       int64_t& blind_time, bool first_log, int64_t* blind_marks) {
  std::unique_ptr<platform::File> file;
  const int open_error = platform::CurrentFileSystem().Open(log_path, WatcherLogOptions(), &file);
  if (open_error != 0) {
    LogError("Failed to open filter log %s for parsing: %s", log_path.c_str(),
             std::strerror(open_error));
    return FILTER_OPEN_FAILED;
  }

  int32_t result = RESULT_OK;
  VolumeFile log_file = SplitWindowsPath(env, log_path);
  VolumeFile database_file = SplitWindowsPath(env, GetDataFilePath(3));
  std::set<std::string> created;
  std::set<std::string> removed;
  try {
    ChangeDatabase writer;
    writer.Open();
    LogFolder folder(env, writer, log_file, database_file, first_log);
    int read_error = 0;
    FoldFile(*file, folder, &read_error);
    writer.Commit();
    created = folder.created();
    removed = folder.removed();
    if (folder.blind()) {
      blind_time = folder.blind_time();
      result = FILTER_BLIND;
      if (blind_marks) {
        *blind_marks += folder.blind_marks();
      } else {
        LogBlindMarks(folder.blind_expected() ? LOG_MESSAGE : LOG_ERROR, folder.blind_marks());
      }
    }
    if (read_error != 0) {
      LogError("Failed to read filter log %s: %s", log_path.c_str(), std::strerror(read_error));
    }
    if (folder.damaged()) {
      // What the unreadable bytes said is lost: from the last line read before them on, the
      // log cannot be trusted to name every change.
      LogError("Filter log %s is damaged (%" PRId64 " bytes cannot be read); changes may have "
               "been missed",
               log_path.c_str(), folder.damaged_bytes());
      if (result != FILTER_BLIND || folder.damage_time() < blind_time)
        blind_time = folder.damage_time();
      result = FILTER_BLIND;
    }
  } catch (const FilterLogUpdaterException& e) {
    LogError("Failed to update filter log: %s", e.what());
    result = FILTER_PARSE_FAILED;
  } catch (const RecordFailure& e) {
    LogError("Failed to use filter distil log: %s", e.what());
    result = FILTER_DB_FAILED;
  } catch (const wxSQLite3Exception& e) {
    LogError("Failed to use filter distil log: %s", e.what());
    result = FILTER_DB_FAILED;
  }
  file->Close();

  // Removals first: a path is removed with everything below it, and what the log created
  // after its removal must stay.
  if (!removed.empty()) env.RemoveFromScanCache({removed.begin(), removed.end()});
  if (!created.empty()) env.AddToScanCache({created.begin(), created.end()});
  return result;
}

}  // namespace zarn
