// Removing an installation's folder at the next boot (platform/boot_removal.h), for a path in
// the system's Windows form.
#pragma once

#include <string>

namespace zarn {

// Schedules the folder with its whole tree; true when scheduled. The path is never cut: one
// that is too long, not a C: path, or not below the system root is refused. Any thread.
bool RemoveFolderAtNextBoot(const std::string& windows_path);

}  // namespace zarn
