/*
 * Collapses repeated log messages. While a ScopedCountedLog lives on a thread, LogCounted and
 * LogCountedLines hand their lines to its CountedLog, keyed by kind and the scope's user id;
 * without a scope the lines are logged at once. CountedLog keeps each key's latest lines and lets
 * the key's counter say when and how many to emit. WriteDue writes what is due and drops idle
 * keys, and the destructor writes everything still held.
 */
#include "core/counted_log.h"

#include <cinttypes>
#include <cstdarg>
#include <iterator>

#include "platform/clock.h"

namespace zarn {
namespace {

// Innermost scope on this thread; each scope saves the one it replaces and puts it back when it
// ends, so scopes nest.
thread_local ScopedCountedLog* t_scope = nullptr;

}  // namespace

CountedLog::~CountedLog() { WriteDue(true); }

void CountedLog::Write(LogLevel level, std::string_view kind, uint32_t uid,
                       std::vector<std::string> lines, std::string count_text) {
  if (lines.empty()) return;
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> hold(lock_);
  Line& line = lines_[{std::string(kind), uid}];
  line.level = level;
  // Without a count text, the first line stands for the repeats in the summary.
  line.count_text = count_text.empty() ? lines.front() : std::move(count_text);
  line.last = std::move(lines);
  if (const int64_t n = line.count.Add(now)) Emit(line, uid, n);
}

void CountedLog::WriteDue(bool all) {
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> hold(lock_);
  for (auto it = lines_.begin(); it != lines_.end();) {
    if (const int64_t n = it->second.count.TakeDue(now, all)) Emit(it->second, it->first.second, n);
    // The key is erased only after its due count has been written, so nothing counted is lost.
    it = it->second.count.Idle(now) ? lines_.erase(it) : std::next(it);
  }
}

void CountedLog::Emit(const Line& line, uint32_t uid, int64_t n) {
  // A count of one writes the stored lines unchanged; a larger count writes one summary line,
  // naming the user unless the user is unknown.
  if (n == 1) {
    for (const std::string& text : line.last) LogRecord(line.level, "%s", text.c_str());
  } else if (uid == kUnknownUser) {
    LogRecord(line.level, "%s (%" PRId64 " more times within a minute)", line.count_text.c_str(),
              n);
  } else {
    LogRecord(line.level, "%s (user %" PRIu32 ", %" PRId64 " more times within a minute)",
              line.count_text.c_str(), uid, n);
  }
}

ScopedCountedLog::ScopedCountedLog(CountedLog& log, uint32_t uid)
    : log_(log), uid_(uid), outer_(t_scope) {
  t_scope = this;
}

ScopedCountedLog::~ScopedCountedLog() { t_scope = outer_; }

void LogCountedLines(LogLevel level, std::string_view kind, std::vector<std::string> lines) {
  // On a suppressed thread nothing is counted or written.
  if (ThreadLogSuppressed()) return;
  if (t_scope != nullptr) {
    t_scope->log_.Write(level, kind, t_scope->uid_, std::move(lines));
    return;
  }
  for (const std::string& text : lines) LogRecord(level, "%s", text.c_str());
}

void LogCounted(LogLevel level, std::string_view kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatLogTextV(format, args);
  va_end(args);
  std::vector<std::string> lines;
  lines.push_back(std::move(text));
  LogCountedLines(level, kind, std::move(lines));
}

}  // namespace zarn
