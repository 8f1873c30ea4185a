// Windows privileges by name, over the process's capabilities: "SeBackupPrivilege" (read every
// file) and "SeRestorePrivilege" (write every file, set owners). The token of the Windows calls
// is always the process's own. Any thread.
#pragma once

#include <string>

namespace zarn {

// Enabling succeeds when the process is root or already holds the privilege; disabling always
// succeeds and changes nothing. False for an unknown name.
bool EnablePrivilege(const std::string& name, bool enable);
// True when the process holds the privilege; false for an unknown name.
bool HasPrivilege(const std::string& name);

}  // namespace zarn
