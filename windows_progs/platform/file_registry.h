// The registry store kept in files below a folder (normally RegistryFolder()).
//
// Layout: one directory per hive ("HKLM", "HKU", "HKCR"), one directory per key below it. A key
// directory is named by the key's name in lower case, with "/", "%" and a leading "." written as
// "%XX", and holds the file ".key": the key's display name and all its values. ".key" is only
// ever replaced whole (written to a temporary file in the same directory, then renamed over), so
// a reader always sees a complete key without taking a lock; a ".key" that is no regular file of
// one link, or larger than 1 MiB, reads as missing. Writers of one key serialise on an flock of
// the key's directory; key creation and deletion lock the parent's directory. Whoever may read a
// directory may hold its lock: a writer waits for it at most kContestedLockWaitMs
// (platform/file_lock.h) and then writes without it, so no one holds the writers up. A key is
// created complete in a temporary directory and renamed into place; a deleted key is first
// renamed aside, so other processes see it whole or not at all.
//
// Hive names: "HKLM"/"HKEY_LOCAL_MACHINE", "HKU"/"HKEY_USERS", "HKCR"/"HKEY_CLASSES_ROOT";
// "HKCU"/"HKEY_CURRENT_USER" stands for "HKU\<name of the effective user>". Key and value names
// compare without regard to ASCII case and keep the case they were created with.
//
// Permissions are those of the files, so they hold against every process: key directories are
// mode 0750 and owned by their creator (root on an installed system), so only root can change
// them; the key "HKLM\Software\Zarn\params" and the keys below it are mode 2770, writable by the
// shared group. Directories and files get the shared group ("zarn") when it exists; ".key"
// files are mode 0640. Nothing is world-accessible.
//
// Every call may come from any thread of any process. A failed call changes nothing.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/registry.h"

namespace zarn::platform {

class FileRegistry : public Registry {
 public:
  // The store below folder, with the group "zarn" as shared group (none when it does not exist).
  explicit FileRegistry(std::string folder);
  // The same with the given shared group (tests; nullopt for none).
  FileRegistry(std::string folder, std::optional<gid_t> shared_group);
  FileRegistry(const FileRegistry&) = delete;
  FileRegistry& operator=(const FileRegistry&) = delete;

  const std::string& folder() const { return folder_; }

  bool KeyExists(const std::string& key) override;
  bool CreateKey(const std::string& key) override;
  bool DeleteKey(const std::string& key) override;
  std::optional<RegValue> QueryValue(const std::string& key, const std::string& name) override;
  bool SetValue(const std::string& key, const std::string& name, const RegValue& value) override;
  bool DeleteValue(const std::string& key, const std::string& name) override;
  bool DeleteValueIf(const std::string& key, const std::string& name,
                     const RegValue& seen) override;
  std::vector<std::string> ListValueNames(const std::string& key) override;
  std::vector<std::string> ListSubkeys(const std::string& key) override;

 private:
  struct KeyPath;
  // DeleteValue, or DeleteValueIf when seen is given.
  bool RemoveValue(const std::string& key, const std::string& name, const RegValue* seen);
  std::optional<KeyPath> Resolve(const std::string& key) const;
  bool EnsureHive(const KeyPath& path) const;
  void ShareWithGroup(int fd) const;

  std::string folder_;
  std::optional<gid_t> group_;
};

// The group whose members use the client ("zarn"), when it exists.
std::optional<gid_t> SharedGroupId();

}  // namespace zarn::platform
