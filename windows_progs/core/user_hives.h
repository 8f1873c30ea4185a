// The registry hives of the user profiles on the computer, and the shell folders they name.
//
// The black and gray lists name per-user folders of every profile, including users who are not
// logged on, so their builders load every profile's hive under "HKEY_USERS" for the time of
// the build. Loads nest: only the outermost LoadUserHives loads and only the matching last
// UnloadUserHives unloads. Hive names are "zarn<n>" with a number that only grows while the
// process lives. The nesting state has a lock of its own, so threads may load and unload
// concurrently. Any thread.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zarn {

void LoadUserHives();
void UnloadUserHives();

// Registry path of each loaded hive ("HKEY_USERS\zarn3") -> the profile's SID text. Empty when
// no hives are loaded. A copy.
std::map<std::string, std::string> GetLoadedHiveMap();

// The named value of every user's "Shell Folders" key, in long form, for every subkey of
// "HKEY_USERS" in subkey order; values of two characters or fewer are left out.
std::vector<std::string> GetUserShellFolders(const std::string& value_name);

}  // namespace zarn
