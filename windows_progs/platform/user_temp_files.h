// The desktop user's own temporary files: a private folder no one else can read, files made in it
// with fresh names, and the clean-up of the ones a program left behind.
//
// The folder is $XDG_RUNTIME_DIR when that is a folder of this user with no access for anyone
// else; otherwise "zarn" in the user's state folder ($XDG_STATE_HOME, by default
// $HOME/.local/state, the home from the password database when HOME is unset), created 0700 with
// any missing parents and checked the same way (a symbolic link or a folder of another user
// there is refused, never followed or reused). Never a shared temporary folder: another user
// could make the name first and so keep the program from ever writing there.
// All calls: any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

// POSIX path of the folder, or nullopt when no private folder can be had; *error (when given)
// then tells why (an errno value: ENOENT without a home, ENOTDIR, EPERM for a folder of
// another user or open to others ...).
std::optional<std::string> UserTempFolder(int* error = nullptr);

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
