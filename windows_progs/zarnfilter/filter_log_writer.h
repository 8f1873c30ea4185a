// The raw log as the engine's parser reads it: UTF-16LE lines without a byte-order mark, each
// ended by U+000A, fields separated by "|":
//   <time>|<device>|<path on volume>|<operation>[|<parameter>]
// The time counts 100-nanosecond intervals since 1601-01-01 UTC. Control lines carry
// "STARTUP" or "SHUTDOWN" as device and "VKT" as path, with an empty operation.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zarn::filter {

inline constexpr size_t kMaxLogLineUnits = 4095;  // parser lines are shorter than 4096

// The most one log holds (lines in UTF-16, so about 400,000 changes): far more than the engine's
// pass every 10 s takes in, while a user renaming one file back and forth cannot fill root's
// disk between passes or while a backup holds them back.
inline constexpr int64_t kMaxRawLogBytes = 64 * 1024 * 1024;

// The process clock's time as a Windows file time.
int64_t FileTimeNow();

// "HHHHHHHH-LLLLLLLL/NNNNNNNN": offset (high, low half) and a length below 4 GiB.
std::string FormatWriteParameter(int64_t offset, uint32_t length);
// "HHHHHHHH-LLLLLLLL/HHHHHHHH-LLLLLLLL": old and new length.
std::string FormatTruncateParameter(int64_t old_length, int64_t new_length);
// One line without its line end.
std::string FormatLogLine(int64_t time, const std::string& device, const std::string& path,
                          const std::string& operation, const std::string& parameter = {});

// Appends lines to the current raw log. Thread-safe.
//
// A log holds at most max_bytes: the line that would pass the bound is dropped, and in its place
// one STARTUP line (a few dozen bytes past the bound at most) marks the log blind from there,
// with the warning "Filter log <path> is full; changes are dropped until the next log". Every
// later line is dropped until the writer is switched to another log. The engine reads the log
// as it reads any that missed changes and recovers them.
class FilterLogWriter {
 public:
  explicit FilterLogWriter(int64_t max_bytes = kMaxRawLogBytes) : max_bytes_(max_bytes) {}
  ~FilterLogWriter();
  FilterLogWriter(const FilterLogWriter&) = delete;
  FilterLogWriter& operator=(const FilterLogWriter&) = delete;

  // Opens (creating with mode 0600) a regular file at posix_path for appending, never through a
  // symbolic link, and makes it the current log: an existing file must be the daemon's own with
  // a single link (the data folder is shared with the group's members), else EPERM. 0 or an
  // errno value; on failure the current log stays. A log given up (here or by Close) is put on
  // disk first.
  int Open(const std::string& posix_path);
  void Close();
  bool IsOpen() const;
  const std::string& path() const { return path_; }

  // Appends one line (without its end). False when no log is open, the line is too long for
  // the parser, the log is full, or the write fails; a failed write also sets write_failed().
  bool Append(const std::string& line);
  bool write_failed() const;
  // Puts what was appended so far on disk, also to logs given up since the last call. True
  // also when no log is open.
  bool Sync();

 private:
  void GiveUp();  // puts the current log on disk and closes it; under mutex_
  bool Write(const std::vector<uint8_t>& bytes);  // under mutex_

  const int64_t max_bytes_;
  mutable std::mutex mutex_;
  int fd_ = -1;
  std::string path_;
  int64_t size_ = 0;
  bool full_ = false;
  bool write_failed_ = false;
  bool unsynced_ = false;  // appended to since the last Sync
  bool earlier_sync_failed_ = false;  // a log given up was not put on disk
};

}  // namespace zarn::filter
