/*
 * Reads the facts the filter compares files by (device, inode, size, modification and change times
 * in nanoseconds) with statx. It reads them either by path through HeldFolders or from an open
 * descriptor. It also gives a file's birth time and the wall-clock time in the same nanosecond
 * form.
 */
#include "zarnfilter/file_facts.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include "platform/held_folders.h"

namespace zarn::filter {
namespace {

// For example, 2 seconds and 5 nanoseconds give 2000000005.
int64_t Ns(const struct statx_timestamp& t) {
  return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

std::optional<FileFacts> FactsOf(const struct statx& s, int* error) {
  // Only regular files have facts; anything else gives EINVAL.
  if (!S_ISREG(s.stx_mode)) {
    if (error) *error = EINVAL;
    return std::nullopt;
  }
  FileFacts facts;
  // The major number goes in the high 32 bits and the minor in the low 32: major 8, minor 1 gives
  // 0x800000001.
  facts.device = (static_cast<uint64_t>(s.stx_dev_major) << 32) | s.stx_dev_minor;
  facts.inode = s.stx_ino;
  facts.size = static_cast<int64_t>(s.stx_size);
  facts.modified_ns = Ns(s.stx_mtime);
  facts.changed_ns = Ns(s.stx_ctime);
  return facts;
}

// The entry at posix_path, reached without following a link a user could have placed.
int StatEntry(const std::string& posix_path, unsigned mask, struct statx* s,
              platform::HeldFolders* folders) {
  return (folders ? *folders : platform::UnheldFolders()).StatEntry(posix_path, mask, s);
}

}  // namespace

std::optional<FileFacts> ReadFileFacts(const std::string& posix_path, int* error,
                                       platform::HeldFolders* folders) {
  struct statx s {};
  if (int failed = StatEntry(posix_path, STATX_BASIC_STATS, &s, folders)) {
    if (error) *error = failed;
    return std::nullopt;
  }
  return FactsOf(s, error);
}

std::optional<FileFacts> ReadFileFacts(int fd) {
  struct statx s {};
  // An empty path with AT_EMPTY_PATH makes statx describe fd itself.
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &s) != 0) return std::nullopt;
  return FactsOf(s, nullptr);
}

std::optional<int64_t> BirthTime(const std::string& posix_path, platform::HeldFolders* folders) {
  struct statx s {};
  // A file system that keeps no birth time leaves STATX_BTIME out of stx_mask even when the call
  // succeeds, so the bit is checked too.
  if (StatEntry(posix_path, STATX_BTIME, &s, folders) != 0 || !(s.stx_mask & STATX_BTIME)) {
    return std::nullopt;
  }
  return Ns(s.stx_btime);
}

int64_t UnixNowNs() {
  struct timespec now {};
  // CLOCK_REALTIME is wall-clock time, so it can jump when the system clock is set.
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace zarn::filter
