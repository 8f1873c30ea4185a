// The shared log file "zarn.log" in the data folder: every program appends to it, the engine
// trims it to the last 14 days after each backup run. The data folder is shared with the
// group's members (platform/shared_file_open.h): "zarn.log" is used only when it is a regular
// file of the process's user or of the folder's group, never through a link; the rotation's
// own files ("zarn.log.1", "zarn.log.2") only when they are the process's own, and whatever
// else is under their names is replaced.
//
// A line is "<time stamp>: <prefix><message>\n": the time of logging in local time as
// "%d%b%Y %H:%M:%S" with English month abbreviations ("12Dec2026 15:18:47"), the prefix
// "Error: ", "Warning: " or none. Text is written as the UTF-8 it is held in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/log.h"

namespace zarn {

// A log target appending one line per record to a C stream, flushed after every line. Owns the
// stream and closes it on destruction, unless it is standard error. Lines are written under a
// shared advisory lock of the file, so a rotation in another process never loses or splits them.
// Members may open the log and hold its lock: a line waits for it only a moment
// (platform::kContestedLockWaitMs) and then goes in unlocked, as one append; after such a wait
// the next lines try the lock once and do not wait, until it is had again.
class FileLog : public LogTarget {
 public:
  explicit FileLog(FILE* stream);
  ~FileLog() override;
  FileLog(const FileLog&) = delete;
  FileLog& operator=(const FileLog&) = delete;
  void Write(LogLevel level, int64_t time, const std::string& text) override;

 private:
  FILE* stream_;
  bool lock_withheld_ = false;  // the last line waited for the lock in vain
};

// "%d%b%Y %H:%M:%S" of Unix seconds in local time, English month names whatever the locale.
std::string FormatLogTimeStamp(int64_t unix_time);
// The Unix time of a time stamp in that form at the start of text; nullopt when there is none.
std::optional<int64_t> ParseLogTimeStamp(std::string_view text);

// Waits for the data folder (up to 30 one-second sleeps on the process clock), then installs a
// FileLog on "zarn.log" and sets the threshold. False only when the data folder never came;
// when the file cannot be opened, "Unable to open logfile %s" goes to the previous target,
// which stays in place, and the result is still true. Any thread.
bool OpenLogFile(int threshold);

// Trims "zarn.log" to the lines of the last 14 days. The file is rewritten in place, never
// deleted or replaced, so that other processes' open append streams keep writing into it.
// Lines logged by this process meanwhile go to "zarn.log.1" and are appended afterwards; lines
// other processes append meanwhile are kept. One rotation at a time (the backup thread).
void RotateLogFile();

}  // namespace zarn
