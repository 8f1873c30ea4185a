/*
 * Converts a Windows-form path to POSIX and schedules its removal at boot; an unconvertible path
 * schedules nothing.
 */
#include "setupkit/folder_removal.h"

#include <optional>

#include "platform/boot_removal.h"
#include "platform/windows_path.h"

namespace zarn {

bool RemoveFolderAtNextBoot(const std::string& windows_path) {
  const std::optional<std::string> posix = platform::ToPosixPath(windows_path);
  return posix && platform::ScheduleRemovalAtBoot(*posix) == 0;
}

}  // namespace zarn
