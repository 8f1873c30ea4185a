// Starting other programs from a desktop program: detached (own session, standard streams on
// /dev/null, never waited for), and the check that a program to be run on a root-owned
// process's word really is root's. Any thread.
#pragma once

#include <string>
#include <vector>

namespace zarn::platform {

// Runs argv[0] (a POSIX path, not searched in PATH) with the arguments, detached. True when
// the program was started; false when argv is empty or it could not be executed.
bool LaunchDetached(const std::vector<std::string>& argv);

// True when posix_path is a regular file (not a symbolic link) owned by root, writable by root
// alone and executable, in a folder chain that only root can change: every folder up to "/" is
// root's and writable by no one else, unless it has the sticky bit (as /tmp has).
bool IsProtectedRootProgram(const std::string& posix_path);

}  // namespace zarn::platform
