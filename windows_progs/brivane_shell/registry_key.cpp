/*
 * Registry access with Windows-style error codes on top of platform::CurrentRegistry. A
 * RegistryKey holds only a path string and no handle, so Close simply forgets the path. Each call
 * silences logging while it runs and maps the registry's true or false result to 0, 2 or 5.
 */
#include "brivane_shell/registry_key.h"

#include "core/log.h"
#include "platform/registry.h"

namespace zarn {

std::string JoinKey(const std::string& parent, const std::string& subkey) {
  // JoinKey("", "HKCR") gives "HKCR"; JoinKey("HKCR", "CLSID") gives "HKCR\CLSID".
  if (parent.empty()) return subkey;
  if (subkey.empty()) return parent;
  return parent + "\\" + subkey;
}

long RegistryKey::Create(const std::string& parent, const std::string& subkey) {
  const std::string path = JoinKey(parent, subkey);
  ScopedLogSuppressor quiet;
  // Any failure to create is reported as access denied.
  if (!platform::CurrentRegistry().CreateKey(path)) return kErrorAccessDenied;
  // The held path is replaced only after success, so on a failure the previous key is still held.
  path_ = path;
  return 0;
}

long RegistryKey::Open(const std::string& parent, const std::string& subkey) {
  const std::string path = JoinKey(parent, subkey);
  ScopedLogSuppressor quiet;
  // Opening only checks that the key exists.
  if (!platform::CurrentRegistry().KeyExists(path)) return kErrorFileNotFound;
  path_ = path;
  return 0;
}

long RegistryKey::SetStringValue(const std::string& name, const std::string& text) {
  if (!IsOpen()) return kErrorFileNotFound;
  ScopedLogSuppressor quiet;
  platform::Registry& registry = platform::CurrentRegistry();
  if (registry.SetValue(path_, name, platform::MakeStringValue(text))) return 0;
  // After a failed write, a key that still exists means access denied, and a missing key means not
  // found.
  return registry.KeyExists(path_) ? kErrorAccessDenied : kErrorFileNotFound;
}

long RegistryKey::DeleteValue(const std::string& name) {
  if (!IsOpen()) return kErrorFileNotFound;
  ScopedLogSuppressor quiet;
  platform::Registry& registry = platform::CurrentRegistry();
  if (registry.DeleteValue(path_, name)) return 0;
  // A value that can still be queried means access denied; a value that is not there means not
  // found.
  return registry.QueryValue(path_, name) ? kErrorAccessDenied : kErrorFileNotFound;
}

long RegistryKey::RecurseDeleteKey(const std::string& subkey) {
  if (!IsOpen()) return kErrorFileNotFound;
  const std::string path = JoinKey(path_, subkey);
  ScopedLogSuppressor quiet;
  platform::Registry& registry = platform::CurrentRegistry();
  if (!registry.KeyExists(path)) return kErrorFileNotFound;
  // The key is known to exist here, so a failed delete is reported as access denied.
  return registry.DeleteKey(path) ? 0 : kErrorAccessDenied;
}

}  // namespace zarn
