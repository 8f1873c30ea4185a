// The process's privileges. Linux has capabilities where Windows has privileges: the backup
// privilege stands for CAP_DAC_READ_SEARCH (read every file, list every folder), the restore
// privilege for CAP_DAC_OVERRIDE, CAP_CHOWN and CAP_FOWNER together. Capabilities are never
// raised or dropped here: root holds them from the start, and the engine keeps them. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zarn::platform {

enum class Privilege { kBackup, kRestore };

// True when the effective user is root.
bool IsRoot();
// True when the privilege's capabilities are all in the effective set.
bool HasPrivilege(Privilege privilege);
// Enabling succeeds when the process is root or already holds the capabilities; disabling is a
// no-op that succeeds.
bool EnablePrivilege(Privilege privilege, bool enable);

// The effective capability set from the text of /proc/<pid>/status; nullopt when missing.
std::optional<uint64_t> ParseEffectiveCapabilities(std::string_view status);

}  // namespace zarn::platform
