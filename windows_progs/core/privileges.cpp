/*
 * Maps the two supported privilege names onto platform::Privilege and forwards to the platform
 * calls.
 */
#include "core/privileges.h"

#include <optional>

#include "platform/privileges.h"

namespace zarn {
namespace {

// Any other name, including a differently cased one, yields nullopt, and both public functions
// then return false without calling the platform.
std::optional<platform::Privilege> Lookup(const std::string& name) {
  if (name == "SeBackupPrivilege") return platform::Privilege::kBackup;
  if (name == "SeRestorePrivilege") return platform::Privilege::kRestore;
  return std::nullopt;
}

}  // namespace

bool EnablePrivilege(const std::string& name, bool enable) {
  std::optional<platform::Privilege> privilege = Lookup(name);
  return privilege && platform::EnablePrivilege(*privilege, enable);
}

bool HasPrivilege(const std::string& name) {
  std::optional<platform::Privilege> privilege = Lookup(name);
  return privilege && platform::HasPrivilege(*privilege);
}

}  // namespace zarn
