// What the filter records of a file besides its block digests: enough to tell, without reading
// it, whether it may have changed since. A write moves the status-change time (which no one can
// set back), a replacement changes the inode, so equal facts mean equal content.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace zarn::platform {
class HeldFolders;
}

namespace zarn::filter {

struct FileFacts {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified_ns = 0;  // Unix nanoseconds
  int64_t changed_ns = 0;   // status change, Unix nanoseconds
  bool operator==(const FileFacts&) const = default;
};

// The facts of the regular file at posix_path (a symbolic link is never followed, nor one on
// its way that a user could have placed: platform/path_walk.h), reached through folders when
// given (platform/held_folders.h). nullopt with *error: an errno value, EINVAL when the entry is
// not a regular file.
std::optional<FileFacts> ReadFileFacts(const std::string& posix_path, int* error = nullptr,
                                       platform::HeldFolders* folders = nullptr);
// The same of an open file.
std::optional<FileFacts> ReadFileFacts(int fd);

// When the entry at posix_path (reached as above) came into being, Unix nanoseconds; nullopt when
// the file system does not record it or the entry cannot be read.
std::optional<int64_t> BirthTime(const std::string& posix_path,
                                 platform::HeldFolders* folders = nullptr);

// The real-time clock now, Unix nanoseconds.
int64_t UnixNowNs();

}  // namespace zarn::filter
