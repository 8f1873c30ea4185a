// Removing a file or a whole folder tree at the next boot, for what an installer cannot remove
// while the system runs.
//
// The list is a systemd-tmpfiles configuration, BootRemovalListPath() (root's, 0644): one "R"
// line per path, which systemd-tmpfiles-setup.service carries out early at every boot
// (recursively, never following a symbolic link), and a last "r" line by which the list
// removes itself, so that each path is removed at the next boot only. The list is not part of
// any package: it outlives the removal of the programs that wrote it. Paths in it are as the
// booted system sees them, so a path must lie below the system root.
//
// A boot below a temporary root is simulated with
//   systemd-tmpfiles --root=<root> --remove --boot
#pragma once

#include <string>

namespace zarn::platform {

// etc/tmpfiles.d/zarn-remove-at-boot.conf below the system root.
std::string BootRemovalListPath();

// Adds posix_path to the list. 0 on success, else an errno value: EINVAL when the path is not
// absolute, holds a "." or ".." part, an empty part or a control character, or is the system
// root itself or not below it; ENAMETOOLONG when it is longer than a path may be (a path is
// never cut); others when the list cannot be written. A path already listed is not listed
// again. The path need not exist. Any thread of any process: writers take a lock on the list's
// folder.
int ScheduleRemovalAtBoot(const std::string& posix_path);

}  // namespace zarn::platform
