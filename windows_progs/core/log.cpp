/*
 * Keeps the process's single log target, its threshold and a per-thread suppression flag, and
 * turns each formatted call into a record for that target. Every public log call goes through
 * LogRecordV or LogSysError to FormatV and then Emit. Emit makes the text one line before taking
 * the lock, then hands it to the target with the current Unix time. Target and threshold live in
 * one LogState behind its mutex, so swaps and writes never overlap. The suppression flag is
 * thread-local and read without a lock.
 */
#include "core/log.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/clock.h"
#include "platform/utf16.h"

namespace zarn {
namespace {

class StderrTarget : public LogTarget {
 public:
  void Write(LogLevel level, int64_t, const std::string& text) override {
    // The time is ignored: standard error gets only the level prefix and the text.
    const char* prefix = level == LOG_ERROR ? "Error: " : level == LOG_WARNING ? "Warning: " : "";
    std::fprintf(stderr, "%s%s\n", prefix, text.c_str());
  }
};

struct LogState {
  std::mutex lock;
  std::unique_ptr<LogTarget> target = std::make_unique<StderrTarget>();
  int threshold = LOG_MESSAGE;
};

LogState& State() {
  static LogState* state = new LogState;  // never destroyed: threads may log during exit
  return *state;
}

thread_local bool t_suppressed = false;

std::string FormatV(const char* format, va_list args) {
  // args is copied because the measuring pass consumes it and the second pass needs it again.
  // Example: a 600-byte text gives n = 600, too long for small, so a 601-byte string is filled and
  // cut back to 600. A formatting error (n < 0) gives an empty text.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), format, args);
  big.resize(static_cast<size_t>(n));
  return big;
}

void Emit(LogLevel level, std::string text) {
  // Cleaned before the lock is taken, so the escaping runs outside it.
  text = LogLineText(text);
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  // Example: with the default threshold 3, LOG_INFO (5) is dropped and LOG_WARNING (2) is written.
  if (level > s.threshold || !s.target) return;
  s.target->Write(level, platform::CurrentClock().NowUnix(), text);
}

}  // namespace

std::string LogLineText(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return platform::EscapeUnprintable(text, false);
}

void SetLogTarget(std::unique_ptr<LogTarget> target) {
  // The previous target is destroyed when old leaves scope, after ExchangeLogTarget has released
  // the lock.
  std::unique_ptr<LogTarget> old = ExchangeLogTarget(std::move(target));
}

std::unique_ptr<LogTarget> ExchangeLogTarget(std::unique_ptr<LogTarget> target) {
  if (!target) target = std::make_unique<StderrTarget>();
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.target.swap(target);
  return target;
}

void SetLogThreshold(int level) {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.threshold = level;
}

int GetLogThreshold() {
  LogState& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.threshold;
}

void LogRecordV(LogLevel level, const char* format, va_list args) {
  // Checked before formatting, so a suppressed record costs no formatting.
  if (t_suppressed) return;
  Emit(level, FormatV(format, args));
}

void LogRecord(LogLevel level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  LogRecordV(level, format, args);
  va_end(args);
}

#define ZARN_DEFINE_LOG(name, level)      \
  void name(const char* format, ...) {    \
    va_list args;                         \
    va_start(args, format);               \
    LogRecordV(level, format, args);      \
    va_end(args);                         \
  }
ZARN_DEFINE_LOG(LogError, LOG_ERROR)
ZARN_DEFINE_LOG(LogWarning, LOG_WARNING)
ZARN_DEFINE_LOG(LogMessage, LOG_MESSAGE)
ZARN_DEFINE_LOG(LogInfo, LOG_INFO)
#undef ZARN_DEFINE_LOG

void LogSysError(long error, const char* format, ...) {
  if (t_suppressed) return;
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  char buf[256];
  // This is the GNU form of strerror_r: it returns the text, which may or may not be in buf.
  const char* message = strerror_r(static_cast<int>(error), buf, sizeof buf);
  char tail[320];
  std::snprintf(tail, sizeof tail, " (error %ld: %s)", error, message);
  Emit(LOG_ERROR, text + tail);
}

std::string FormatLogTextV(const char* format, va_list args) { return FormatV(format, args); }

std::string FormatLogText(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatV(format, args);
  va_end(args);
  return text;
}

bool ThreadLogSuppressed() { return t_suppressed; }

// The previous flag is restored rather than cleared, so a nested suppressor leaves the outer one
// in force.
ScopedLogSuppressor::ScopedLogSuppressor() : previous_(t_suppressed) { t_suppressed = true; }
ScopedLogSuppressor::~ScopedLogSuppressor() { t_suppressed = previous_; }

}  // namespace zarn
