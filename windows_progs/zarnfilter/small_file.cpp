/*
 * Reads a whole file through platform::UnheldFolders().OpenFile. It checks the size with fstat
 * first, then reads in 8 KiB pieces.
 */
#include "zarnfilter/small_file.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/held_folders.h"

namespace zarn::filter {

bool ReadSmallFile(const std::string& posix_path, int64_t limit, std::string* out) {
  int fd = -1;
  if (platform::UnheldFolders().OpenFile(posix_path, &fd) != 0) return false;
  struct stat st {};
  // An oversized file skips the read loop but still reaches close.
  bool ok = fstat(fd, &st) == 0 && st.st_size <= limit;
  out->clear();
  char buffer[8192];
  while (ok) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    // A read interrupted by a signal is retried, not treated as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero bytes means end of file and success; a negative return is an error.
      ok = n == 0;
      break;
    }
    out->append(buffer, static_cast<size_t>(n));
    // Checked again as bytes arrive, since the file can grow after fstat.
    ok = static_cast<int64_t>(out->size()) <= limit;
  }
  close(fd);
  return ok;
}

}  // namespace zarn::filter
