#include "core/filter_log_parser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "core/change_database.h"
#include "core/file_id_cache.h"
#include "core/filter_log_line.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/result_codes.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr size_t kChunkChars = 4096;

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

  void Line(const std::string& line);

  bool blind() const { return blind_; }
  int64_t blind_time() const { return blind_time_; }
  const std::set<std::string>& created() const { return created_; }
  const std::set<std::string>& removed() const { return removed_; }

 private:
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
  std::set<std::string> created_;
  std::set<std::string> removed_;
};

void LogFolder::Line(const std::string& line) {
  std::optional<FilterLogFields> fields = SplitFilterLogLine(line);
  std::optional<int64_t> time;
  if (fields) time = ParseFilterLogTime(fields->time);
  if (!fields || !time) {
    LogWarning("Invalid filter log line: %s", line.c_str());
    return;
  }
  if (fields->path == "VKT" && !env_.IsKnownVolumeDevice(std::string(fields->device))) {
    ControlLine(*fields);
    return;
  }
  VolumeFile v{std::string(fields->device), std::string(fields->path)};
  if (v == log_file_ || v == database_file_ || env_.IsBlackListed(env_.JoinVolumePath(v)))
    return;
  std::optional<int> type = FilterLogOperationType(fields->operation);
  if (!type) {
    std::string word(fields->operation);
    LogWarning("Unknown filter log operation: %s", word.c_str());
    return;
  }

  int64_t start = 0;
  int64_t end = 0;
  if (*type == CHANGE_OP_WRITE) {
    if (!fields->parameter) {
      LogWarning("Invalid filter log write entry: %s", line.c_str());
      return;
    }
    std::optional<FilterLogRange> range = ParseFilterLogWriteParam(*fields->parameter);
    if (!range || range->first > std::numeric_limits<int64_t>::max() - range->second) {
      std::string param(*fields->parameter);
      LogWarning("Invalid filter log write param: %s", param.c_str());
      return;
    }
    start = range->first;
    end = range->first + range->second;
  } else if (*type == CHANGE_OP_TRUNCATE) {
    if (!fields->parameter) {
      LogWarning("Invalid filter log truncate entry: %s", line.c_str());
      return;
    }
    std::optional<FilterLogRange> range = ParseFilterLogTruncateParam(*fields->parameter);
    if (!range) {
      std::string param(*fields->parameter);
      LogWarning("Invalid filter log truncate param: %s", param.c_str());
      return;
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
    if (full.empty()) return;
    if (*type == CHANGE_OP_CREATE) {
      created_.insert(full);
      removed_.erase(full);
    } else {
      removed_.insert(full);
      created_.erase(full);
    }
  }
}

void LogFolder::ControlLine(const FilterLogFields& fields) {
  if (fields.device == "SHUTDOWN") {
    shutdown_seen_ = true;
  } else if (fields.device == "STARTUP") {
    if (shutdown_seen_) {
      shutdown_seen_ = false;
    } else {
      // Expected on a new installation: nothing can have been missed.
      const bool expected = first_log_ || env_.ListTrackedFiles().empty();
      LogRecord(expected ? LOG_MESSAGE : LOG_ERROR,
                "Filter blind from fresh install or improper shutdown");
      blind_time_ = *ParseFilterLogTime(fields.time);
      blind_ = true;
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

// Reads the log in chunks and hands each complete line to the folder.
void FoldFile(std::FILE* file, LogFolder& folder) {
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> chunk(kChunkChars * 2);
  size_t scanned = 0;  // bytes of buffer already searched for a line end (even)
  for (;;) {
    size_t got = std::fread(chunk.data(), 1, chunk.size(), file);
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
    size_t line_start = 0;
    for (size_t i = scanned; i + 1 < buffer.size(); i += 2) {
      if (buffer[i] == 0x0A && buffer[i + 1] == 0) {
        folder.Line(platform::DecodeUtf16Le(buffer.data() + line_start, i - line_start));
        line_start = i + 2;
      }
    }
    buffer.erase(buffer.begin(), buffer.begin() + line_start);
    scanned = buffer.size() & ~size_t{1};
    if (got < chunk.size()) break;
  }
  if (buffer.size() >= 2) folder.Line(platform::DecodeUtf16Le(buffer.data(), buffer.size()));
}

VolumeFile SplitWindowsPath(FilterLogEnvironment& env, const std::string& path) {
  if (path.empty()) return {};
  return env.SplitVolumePath(path);
}

}  // namespace

int32_t ParseFilterLog(const std::string& log_path, FilterLogEnvironment& env,
                       int64_t& blind_time, bool first_log) {
  std::string posix = platform::ToPosixPath(log_path).value_or(std::string());
  std::FILE* file = posix.empty() ? nullptr : std::fopen(posix.c_str(), "rb");
  if (!file) {
    int error = posix.empty() ? ENOENT : errno;
    LogError("Failed to open filter log %s for parsing: %s", log_path.c_str(),
             std::strerror(error));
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
    FoldFile(file, folder);
    writer.Commit();
    created = folder.created();
    removed = folder.removed();
    if (folder.blind()) {
      blind_time = folder.blind_time();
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
  std::fclose(file);

  if (!created.empty()) env.AddToScanCache({created.begin(), created.end()});
  if (!removed.empty()) env.RemoveFromScanCache({removed.begin(), removed.end()});
  return result;
}

}  // namespace zarn
