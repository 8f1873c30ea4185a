// The process's log: every component writes through these calls, and one target (normally the
// FileLog on "zarn.log", see log_file.h) turns each record into a line.
//
// Levels follow the toolkit numbering the log files were designed around: 1 error, 2 warning,
// 3 message, 5 informational. Records above the threshold (default 3) are dropped.
// All calls are thread-safe; a record is formatted and handed to the target under one lock, so
// lines from different threads never interleave.
//
// Records carry texts from outside (names from requests, file names, server replies), so every
// record is one line: the target gets it through LogLineText, which no text can split.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zarn {

enum LogLevel : int { LOG_ERROR = 1, LOG_WARNING = 2, LOG_MESSAGE = 3, LOG_INFO = 5 };

// A record's text as a line: line ends at its end dropped (some messages end with one), every
// other control character (C0, DEL, C1) and every byte that is not UTF-8 written as "\xNN".
std::string LogLineText(std::string_view text);

// Receives finished records. Write is called under the log lock: it must not log itself.
class LogTarget {
 public:
  virtual ~LogTarget() = default;
  // time is Unix seconds (the moment of logging); text is UTF-8 without line end.
  virtual void Write(LogLevel level, int64_t time, const std::string& text) = 0;
};

// Installs a new target and deletes the previous one (closing its file). Null restores the
// default target, which writes to standard error.
void SetLogTarget(std::unique_ptr<LogTarget> target);
// Swaps targets without deleting: returns the previous one to the caller.
std::unique_ptr<LogTarget> ExchangeLogTarget(std::unique_ptr<LogTarget> target);
void SetLogThreshold(int level);
int GetLogThreshold();

void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogWarning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogInfo(const char* format, ...) __attribute__((format(printf, 1, 2)));
// An error with " (error %ld: %s)" appended: the given system error number and its text.
void LogSysError(long error, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A record at a level the caller decides (an expected condition logged lower than a fault).
void LogRecord(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void LogRecordV(LogLevel level, const char* format, va_list args);
// A record's text as the calls above format it (before LogLineText), for a caller that
// gathers lines before writing them.
std::string FormatLogTextV(const char* format, va_list args);
std::string FormatLogText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Whether the calling thread's records are dropped now (a ScopedLogSuppressor exists on it).
bool ThreadLogSuppressed();

// While one exists on a thread, that thread's records are dropped (used around registry calls
// whose own failures must never reach the log). Other threads keep logging.
class ScopedLogSuppressor {
 public:
  ScopedLogSuppressor();
  ~ScopedLogSuppressor();
  ScopedLogSuppressor(const ScopedLogSuppressor&) = delete;
  ScopedLogSuppressor& operator=(const ScopedLogSuppressor&) = delete;

 private:
  bool previous_;
};

}  // namespace zarn
