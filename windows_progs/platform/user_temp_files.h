// The desktop user's own temporary files: a private folder no one else can read, files made in it
// with fresh names, and the clean-up of the ones a program left behind.
//
// The folder is $XDG_RUNTIME_DIR when that is a folder of this user with no access for anyone
// else; otherwise "<$TMPDIR or /tmp>/zarn-<uid>", created 0700 and checked the same way (a
// symbolic link or a folder of another user there is refused, never followed or reused).
// All calls: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

// POSIX path of the folder, or nullopt when no private folder can be had.
std::optional<std::string> UserTempFolder();

// Creates "zarnXXXXXX<suffix>" (mode 0600, a name that did not exist) in the folder, writes
// contents and closes it. 0 and *posix_path on success, else an errno value (nothing is left).
int CreateUserTempFile(const std::string& suffix, const std::string& contents,
                       std::string* posix_path);

// Removes one file made by CreateUserTempFile. 0, or an errno value (ENOENT when it is gone).
int RemoveUserTempFile(const std::string& posix_path);

// Removes every regular file of this user in the folder whose name is "zarn", six characters
// and suffix: what CreateUserTempFile left behind. Nothing else is touched. The names removed.
std::vector<std::string> RemoveStaleUserTempFiles(const std::string& suffix);

}  // namespace zarn::platform
