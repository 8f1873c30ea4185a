// Log lines that a user can make a root program write at will: a frame that is no message, a
// refused request, a client that trickles. Each kind of line is counted per user who caused it
// (CountedLogLine): the first is written at once; those that follow within
// CountedLogLine::kIntervalMs are held back, and once that time is up one line stands for them:
// the last one's count text (its first line unless told otherwise) with " (user <uid>, <n> more
// times within a minute)" (without "user <uid>, " where the kernel named no user; a single one
// is written as it was). So a user's flood adds about a line a minute per kind, and hides
// neither another kind of fault nor another user's: each has a count of its own.
//
// A thread that serves one user's client says so with a ScopedCountedLog, and the lines that
// client can cause are written with LogCounted: through that CountedLog on that thread, as
// LogRecord writes them on any other (root's own clients, the programs' own reads).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/counted_log_line.h"
#include "core/log.h"

namespace zarn {

class CountedLog {
 public:
  // Lines whose user the kernel did not name are counted under this uid.
  static constexpr uint32_t kUnknownUser = UINT32_MAX;

  CountedLog() = default;
  // Writes every count held back.
  ~CountedLog();
  CountedLog(const CountedLog&) = delete;
  CountedLog& operator=(const CountedLog&) = delete;

  // One occurrence of kind (a fixed text that tells it from the other kinds), caused by user
  // uid and told by lines (one record each, at level): written now, or held back and counted.
  // count_text begins the line that counts it (empty: its first line). Any thread.
  void Write(LogLevel level, std::string_view kind, uint32_t uid, std::vector<std::string> lines,
             std::string count_text = std::string());
  // Writes the counts whose time is up (all: every count held back) and forgets the kinds and
  // users of which nothing came for the interval. The owner calls it about once a second, so
  // that a count is written when its time is up also when nothing more comes. Any thread.
  void WriteDue(bool all = false);

 private:
  struct Line {
    CountedLogLine count;
    LogLevel level = LOG_ERROR;
    std::vector<std::string> last;  // the lines of the last occurrence
    std::string count_text;         // and the text its count line begins with
  };
  // Called with lock_ held, so that the lines of one occurrence stay together.
  static void Emit(const Line& line, uint32_t uid, int64_t n);

  std::mutex lock_;
  std::map<std::pair<std::string, uint32_t>, Line> lines_;
};

// While one exists on a thread, the thread serves user uid: LogCounted there goes through log.
// Scopes nest; the innermost holds. log must outlive the scope.
class ScopedCountedLog {
 public:
  ScopedCountedLog(CountedLog& log, uint32_t uid);
  ~ScopedCountedLog();
  ScopedCountedLog(const ScopedCountedLog&) = delete;
  ScopedCountedLog& operator=(const ScopedCountedLog&) = delete;

 private:
  friend void LogCountedLines(LogLevel level, std::string_view kind,
                              std::vector<std::string> lines);
  CountedLog& log_;
  const uint32_t uid_;
  ScopedCountedLog* const outer_;
};

// A line of kind that the user the calling thread serves can cause at will (see above). Dropped
// like every record while a ScopedLogSuppressor exists on the thread, and then not counted.
void LogCounted(LogLevel level, std::string_view kind, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// The same for an occurrence told in several lines (a refused request naming its files): they
// are written together, or counted as one occurrence.
void LogCountedLines(LogLevel level, std::string_view kind, std::vector<std::string> lines);

}  // namespace zarn
