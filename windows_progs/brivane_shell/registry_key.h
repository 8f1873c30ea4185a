// RegistryKey: one open registry key (or none), as registration uses it. Keys are named by their
// full text ("HKCR\CLSID\{...}"); each call returns a system error code: 0 success,
// 2 (ERROR_FILE_NOT_FOUND) for a key that is not there, 5 (ERROR_ACCESS_DENIED) for one that
// may not be made or changed. Any thread.
#pragma once

#include <string>

namespace zarn {

inline constexpr long kErrorFileNotFound = 2;
inline constexpr long kErrorAccessDenied = 5;
inline constexpr char kClassesRoot[] = "HKCR";
inline constexpr char kLocalMachine[] = "HKLM";

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() { Close(); }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;

  // Creates the key (and missing parents) below parent and holds it; the key held before is
  // closed on success only.
  long Create(const std::string& parent, const std::string& subkey);
  // Holds an existing key below parent; the same replacement rule.
  long Open(const std::string& parent, const std::string& subkey);
  // A string value of the held key; an empty name sets the key's default value.
  long SetStringValue(const std::string& name, const std::string& text);
  long DeleteValue(const std::string& name);
  // Deletes the subkey of the held key with everything below it.
  long RecurseDeleteKey(const std::string& subkey);
  void Close() { path_.clear(); }

  bool IsOpen() const { return !path_.empty(); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// parent + "\" + subkey (either may be empty).
std::string JoinKey(const std::string& parent, const std::string& subkey);

}  // namespace zarn
