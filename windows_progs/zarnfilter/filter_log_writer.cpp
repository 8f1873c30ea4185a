/*
 * Formats raw-log lines and appends them through FilterLogWriter, which keeps one open log
 * descriptor, its byte count and its sync flags under mutex_. Open swaps in a new descriptor and
 * hands the old one to GiveUp. Append checks the parser's line limit and the byte bound before
 * Write puts the UTF-16 bytes out. Sync later flushes what Write marked unsynced, and reports once
 * a flush that failed when a log was given up.
 */
#include "zarnfilter/filter_log_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "core/log.h"
#include "platform/clock.h"
#include "platform/shared_file_open.h"
#include "platform/utf16.h"

namespace zarn::filter {
namespace {

// Added to Unix milliseconds, this gives milliseconds since 1601. Multiplying by 10000 turns them
// into 100-nanosecond units, so a Unix time of 0 becomes 116444736000000000.
constexpr int64_t kUnixEpochAsFileTimeMs = 11644473600000;

// Splits the value into its upper and lower 32 bits through an unsigned value, so 0x100000010
// gives 1 and 0x10.
uint32_t High(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value) >> 32); }
uint32_t Low(int64_t value) { return static_cast<uint32_t>(static_cast<uint64_t>(value)); }

}  // namespace

int64_t FileTimeNow() {
  return (platform::CurrentClock().NowUnixMs() + kUnixEpochAsFileTimeMs) * 10000;
}

std::string FormatWriteParameter(int64_t offset, uint32_t length) {
  char text[32];
  // Each field is eight uppercase hex digits: offset 0x100000010 and length 512 give
  // "00000001-00000010/00000200", 26 characters in the 32-byte buffer.
  std::snprintf(text, sizeof(text), "%08" PRIX32 "-%08" PRIX32 "/%08" PRIX32, High(offset),
                Low(offset), length);
  return text;
}

std::string FormatTruncateParameter(int64_t old_length, int64_t new_length) {
  char text[40];
  std::snprintf(text, sizeof(text), "%08" PRIX32 "-%08" PRIX32 "/%08" PRIX32 "-%08" PRIX32,
                High(old_length), Low(old_length), High(new_length), Low(new_length));
  return text;
}

std::string FormatLogLine(int64_t time, const std::string& device, const std::string& path,
                          const std::string& operation, const std::string& parameter) {
  std::string line = std::to_string(time) + "|" + device + "|" + path + "|" + operation;
  if (!parameter.empty()) line += "|" + parameter;
  return line;
}

FilterLogWriter::~FilterLogWriter() { Close(); }

int FilterLogWriter::Open(const std::string& posix_path) {
  // The data folder is shared with the group's members: only a log of the daemon's own is
  // appended to, never a link or a file someone else put under the name.
  int fd = -1;
  if (int error = platform::OpenSharedFile(posix_path, O_WRONLY | O_APPEND, platform::FileDisposition::kOpenAlways,
                                           0600, platform::FileOwner::kProcess, &fd))
    return error;
  // Appending continues the existing file, so its current size starts the count against
  // max_bytes_; a failed lseek counts as 0.
  const off_t size = lseek(fd, 0, SEEK_END);
  // The lock is taken only once the new file is open, so a failed Open leaves the current log
  // untouched.
  std::lock_guard<std::mutex> hold(mutex_);
  GiveUp();
  fd_ = fd;
  path_ = posix_path;
  size_ = size > 0 ? size : 0;
  full_ = false;
  write_failed_ = false;
  unsynced_ = false;
  return 0;
}

void FilterLogWriter::GiveUp() {
  if (fd_ < 0) return;
  // A failed flush cannot be returned here, so it is kept for the next Sync to return false once.
  if (unsynced_ && fdatasync(fd_) != 0) earlier_sync_failed_ = true;
  close(fd_);
}

void FilterLogWriter::Close() {
  std::lock_guard<std::mutex> hold(mutex_);
  GiveUp();
  fd_ = -1;
  path_.clear();
}

bool FilterLogWriter::IsOpen() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return fd_ >= 0;
}

bool FilterLogWriter::write_failed() const {
  std::lock_guard<std::mutex> hold(mutex_);
  return write_failed_;
}

bool FilterLogWriter::Sync() {
  std::lock_guard<std::mutex> hold(mutex_);
  if (earlier_sync_failed_) {
    earlier_sync_failed_ = false;
    return false;
  }
  if (fd_ < 0 || !unsynced_) return true;
  if (fdatasync(fd_) != 0) return false;
  unsynced_ = false;
  return true;
}

bool FilterLogWriter::Append(const std::string& line) {
  std::vector<uint8_t> bytes = platform::EncodeUtf16Le(line + "\n");
  // Counts UTF-16 units including the line end: 4095 units plus the newline (8192 bytes) pass, and
  // one unit more is refused.
  if (bytes.size() / 2 > kMaxLogLineUnits + 1) return false;
  std::lock_guard<std::mutex> hold(mutex_);
  if (fd_ < 0 || full_) return false;
  // The STARTUP marker below is written even though it passes the bound; full_ then fails every
  // later Append until Open resets it.
  if (size_ + static_cast<int64_t>(bytes.size()) > max_bytes_) {
    full_ = true;
    LogWarning("Filter log %s is full; changes are dropped until the next log", path_.c_str());
    Write(platform::EncodeUtf16Le(FormatLogLine(FileTimeNow(), "STARTUP", "VKT", "") + "\n"));
    return false;
  }
  return Write(bytes);
}

bool FilterLogWriter::Write(const std::vector<uint8_t>& bytes) {
  // One write per line: with O_APPEND a line is never interleaved with another writer's.
  unsynced_ = true;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A zero-byte write also counts as failure, which keeps the loop from repeating forever; size_
    // is not advanced for a failed line.
    if (n <= 0) {
      write_failed_ = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(done);
  return true;
}

}  // namespace zarn::filter
