#include "core/log_file.h"

#include <ctime>
#include <memory>

#include "core/install_paths.h"
#include "platform/clock.h"
#include "platform/file_stream.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr int64_t kKeepMs = 1209600000;      // 14 days
constexpr int kChunkCharacters = 259;        // lines are read 259 characters at a time
constexpr uint32_t kLogFileMode = 0660;      // every program of the group appends to it
constexpr int kDataFolderWaits = 30;
// The data folder is shared with the group's members. "zarn.log" may have been made by any
// program; the rotation's own files ("zarn.log.1", "zarn.log.2") only by this one, and
// whatever else is found under their names is replaced, never written through.
constexpr platform::FileOwner kSharedLog = platform::FileOwner::kProcessOrGroup;
constexpr platform::FileOwner kOwnFile = platform::FileOwner::kProcess;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads 1 or 2 digits.
bool Number2(std::string_view s, size_t& pos, int& value) {
  if (pos >= s.size() || !IsDigit(s[pos])) return false;
  value = s[pos++] - '0';
  if (pos < s.size() && IsDigit(s[pos])) value = value * 10 + (s[pos++] - '0');
  return true;
}

bool SameLetters(std::string_view a, const char* b) {
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

bool Expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

int DaysInMonth(int month, int year) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 1 && leap ? 29 : kDays[month];
}

// The next piece of a line as the rotation reads it: up to the line end, at most 259
// characters (UTF-8 sequences), so a longer line comes in several pieces.
bool ReadChunk(FILE* in, std::string& chunk) {
  chunk.clear();
  int characters = 0;
  for (;;) {
    int c = std::getc(in);
    if (c == EOF) return !chunk.empty();
    bool starts_character = (c & 0xC0) != 0x80;
    if (starts_character) {
      if (characters == kChunkCharacters) {
        std::ungetc(c, in);
        return true;
      }
      ++characters;
    }
    chunk += static_cast<char>(c);
    if (c == '\n') return true;
  }
}

// Copies the lines to keep; a line without time stamp goes with the stamped line before it, and
// lines before the first stamped one are kept.
bool CopyKeptLines(FILE* in, FILE* out, int64_t cutoff_ms) {
  bool keep = true;
  std::string chunk;
  while (ReadChunk(in, chunk)) {
    if (std::optional<int64_t> stamp = ParseLogTimeStamp(chunk)) keep = *stamp * 1000 >= cutoff_ms;
    if (keep && std::fwrite(chunk.data(), 1, chunk.size(), out) != chunk.size()) return false;
  }
  return !std::ferror(in);
}

bool CopyStream(FILE* in, FILE* out) {
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, in)) > 0)
    if (std::fwrite(buf, 1, n, out) != n) return false;
  return !std::ferror(in);
}

// Puts the kept lines in place of the log's first `consumed` bytes, in the same file: whatever
// other processes appended since it was read stays after them. Under the exclusive lock, so no
// line of another FileLog lands in between; without it (held elsewhere past the wait) the log
// stays as it is.
bool ReplaceHead(FILE* log, const std::string& kept_path, int64_t consumed) {
  FILE* kept = platform::OpenFileStream(kept_path, "r", kOwnFile);
  if (!kept) return false;
  bool ok = platform::LockFileStream(log, platform::StreamLock::kExclusive);
  std::string tail;
  if (ok && std::fseek(log, 0, SEEK_END) == 0) {
    long end = std::ftell(log);
    if (end > consumed && std::fseek(log, consumed, SEEK_SET) == 0) {
      tail.resize(static_cast<size_t>(end - consumed));
      tail.resize(std::fread(tail.data(), 1, tail.size(), log));
    }
  }
  ok = ok && platform::TruncateFileStream(log, 0) && std::fseek(log, 0, SEEK_SET) == 0 && CopyStream(kept, log) &&
       std::fwrite(tail.data(), 1, tail.size(), log) == tail.size() && std::fflush(log) == 0;
  platform::LockFileStream(log, platform::StreamLock::kUnlock);
  std::fclose(kept);
  return ok;
}

}  // namespace

FileLog::FileLog(FILE* stream) : stream_(stream) {}

FileLog::~FileLog() {
  if (stream_ && stream_ != stderr) std::fclose(stream_);
}

void FileLog::Write(LogLevel level, int64_t time, const std::string& text) {
  const char* prefix = level == LOG_ERROR ? "Error: " : level == LOG_WARNING ? "Warning: " : "";
  std::string line = FormatLogTimeStamp(time) + ": " + prefix + text + "\n";
  bool locked = false;
  if (stream_ != stderr) {
    locked = platform::LockFileStream(stream_, platform::StreamLock::kShared,
                                      lock_withheld_ ? 0 : platform::kContestedLockWaitMs);
    lock_withheld_ = !locked;
  }
  std::fwrite(line.data(), 1, line.size(), stream_);
  std::fflush(stream_);
  if (locked) platform::LockFileStream(stream_, platform::StreamLock::kUnlock);
}

std::string FormatLogTimeStamp(int64_t unix_time) {
  time_t t = static_cast<time_t>(unix_time);
  tm local{};
  if (!localtime_r(&t, &local)) return std::string();
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%s%04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

std::optional<int64_t> ParseLogTimeStamp(std::string_view text) {
  size_t pos = 0;
  int day = 0, hour = 0, minute = 0, second = 0;
  if (!Number2(text, pos, day) || text.size() < pos + 3) return std::nullopt;
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (SameLetters(text.substr(pos, 3), kMonths[m])) month = m;
  if (month < 0) return std::nullopt;
  pos += 3;
  int year = 0;
  for (int i = 0; i < 4; ++i, ++pos) {
    if (pos >= text.size() || !IsDigit(text[pos])) return std::nullopt;
    year = year * 10 + (text[pos] - '0');
  }
  if (!Expect(text, pos, ' ') || !Number2(text, pos, hour) || !Expect(text, pos, ':') ||
      !Number2(text, pos, minute) || !Expect(text, pos, ':') || !Number2(text, pos, second))
    return std::nullopt;
  if (day < 1 || day > DaysInMonth(month, year) || hour > 23 || minute > 59 || second > 59)
    return std::nullopt;
  tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&local));
}

bool OpenLogFile(int threshold) {
  std::string folder = GetDataFilePath(7);
  for (int waits = 0; folder.empty() && waits < kDataFolderWaits; ++waits) {
    platform::CurrentClock().SleepMs(1000);
    folder = GetDataFilePath(7);
  }
  if (folder.empty()) return false;
  std::string path = GetDataFilePath(1);
  if (FILE* stream = platform::OpenFileStream(path, "a", kSharedLog, kLogFileMode))
    SetLogTarget(std::make_unique<FileLog>(stream));
  else
    LogError("Unable to open logfile %s", path.c_str());
  SetLogThreshold(threshold);
  return true;
}

void RotateLogFile() {
  const std::string log_path = GetDataFilePath(1);
  const std::string tmp_path = log_path + ".1";
  const std::string kept_path = log_path + ".2";

  FILE* tmp = platform::OpenFileStream(tmp_path, "w", kOwnFile, kLogFileMode);
  if (!tmp) {
    LogError("Unable to open tmp logfile %s for log rotation", tmp_path.c_str());
    return;
  }
  SetLogTarget(std::make_unique<FileLog>(tmp));  // closes this process's stream on the log

  // Bytes of the log that were read; -1 when nothing is to be replaced (the log could not be
  // read, or the kept lines could not be written: then the log stays as it is).
  int64_t consumed = -1;
  FILE* in = platform::OpenFileStream(log_path, "r", kSharedLog);
  FILE* kept = platform::OpenFileStream(kept_path, "w", kOwnFile, kLogFileMode);
  if (in && kept) {
    int64_t cutoff_ms = platform::CurrentClock().NowUnixMs() - kKeepMs;
    bool copied = CopyKeptLines(in, kept, cutoff_ms);
    long position = std::ftell(in);
    if (copied && position >= 0) consumed = position;
  }
  if (in) std::fclose(in);
  if (kept && std::fclose(kept) != 0) consumed = -1;

  FILE* log = platform::OpenFileStream(log_path, "a+", kSharedLog, kLogFileMode);
  if (!log) {
    LogError("Unable to open logfile %s for log rotation", log_path.c_str());
    platform::CurrentFileSystem().Delete(kept_path);
    return;  // the lines logged meanwhile stay in the temporary log
  }
  if (consumed >= 0) ReplaceHead(log, kept_path, consumed);
  platform::CurrentFileSystem().Delete(kept_path);

  // From here this process logs into the log again; the temporary log is closed with every line
  // it received, and those lines are appended.
  std::unique_ptr<LogTarget> during = ExchangeLogTarget(std::make_unique<FileLog>(log));
  during.reset();
  FILE* from = platform::OpenFileStream(tmp_path, "r", kOwnFile);
  FILE* to = platform::OpenFileStream(log_path, "a", kSharedLog, kLogFileMode);
  bool appended = false;
  if (from && to) {
    // Alone: the copy may go out in pieces, and no line of this or another process may land
    // between them. Nothing is logged while the lock is held.
    platform::LockFileStream(to, platform::StreamLock::kExclusive);
    appended = CopyStream(from, to) && std::fflush(to) == 0;
    platform::LockFileStream(to, platform::StreamLock::kUnlock);
  }
  if (from) std::fclose(from);
  if (to && std::fclose(to) != 0) appended = false;
  if (appended) platform::CurrentFileSystem().Delete(tmp_path);
}

}  // namespace zarn
