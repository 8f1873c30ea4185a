/*
 * Restores a file's read-only attribute and last-write time through the platform file system,
 * logging each failing step; creation_time is accepted but unused.
 */
#include "core/file_metadata.h"

#include <cerrno>

#include "core/log.h"
#include "platform/file_system.h"

namespace zarn {

namespace {
constexpr uint32_t kRestorableAttributes = 0x2127;
constexpr uint32_t kWritePermissions = 0222;
}  // namespace

void ApplyFileMetadata(const std::string& target_path, uint32_t attributes, int64_t creation_time,
                       int64_t timestamp) {
  (void)creation_time;
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo info;
  int error = fs.Stat(target_path, /*follow_links=*/false, &info);
  // A reparse point at the target is reported as ELOOP, so it takes the same log-and-return path
  // as a failed Stat.
  if (error == 0 && (info.attributes & platform::kAttrReparsePoint)) error = ELOOP;
  if (error != 0) {
    LogError("Unable to open file to set metadata for %s: %d", target_path.c_str(), error);
    return;
  }
  attributes &= kRestorableAttributes;
  // This step only ever clears write bits. When read-only is not requested, or no write bit is
  // set, the mode is left alone, so a file is never made writable here.
  if ((attributes & platform::kAttrReadOnly) && (info.mode & kWritePermissions)) {
    error = fs.SetMode(target_path, info.mode & ~kWritePermissions);
    if (error != 0) {
      LogError("Unable to set file attributes for %s: %d", target_path.c_str(), error);
    }
  }
  platform::FileTimes times;
  times.modification_time = timestamp;
  error = fs.SetTimes(target_path, times, /*follow_links=*/false);
  if (error != 0) LogError("Unable to update timestamps for %s: %d", target_path.c_str(), error);
}

}  // namespace zarn
