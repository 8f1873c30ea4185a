#include "install/install_steps.h"

#include "core/install_keys.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "platform/file_registry.h"
#include "platform/file_system.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/system_root.h"
#include "platform/tcp_stream.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr uint32_t kSharedFolderMode = 03770;  // set-group-id and sticky, rwx for owner and group

// Shared state is group-accessible (group "zarn" when it exists), never world-accessible; the
// engine's temporary folder is its own. The shared folders are sticky: a member may add entries,
// but remove or rename only their own, never root's files or another member's.
bool MakeFolder(const std::string& posix, uint32_t mode, bool shared) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  std::string path = platform::ToWindowsPath(posix).value_or(std::string());
  if (path.empty()) {
    LogError("Cannot install folder %s: not a usable path", posix.c_str());
    return false;
  }
  if (int rc = fs.CreateFolders(path, mode); rc != 0) {
    LogSysError(rc, "Cannot create folder %s", posix.c_str());
    return false;
  }
  if (shared) {
    if (std::optional<gid_t> group = platform::SharedGroupId())
      fs.SetOwner(path, -1, static_cast<int64_t>(*group));
  }
  if (int rc = fs.SetMode(path, mode); rc != 0) {
    LogSysError(rc, "Cannot set the mode of folder %s", posix.c_str());
    return false;
  }
  return true;
}

// What other users left in root's pipe folder: an earlier release served the members' own pipes
// there (the configuration program's among them), and the folder is root's alone now, so none
// of it can serve again and its owners cannot remove it. Root's entries are the engine's, which
// it replaces as it starts. Folders are left as they are: root never walks into a tree that
// another user may still change under it.
void RemoveForeignPipeEntries() {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  const std::string folder = platform::ToWindowsPath(platform::PipeFolder()).value_or(std::string());
  std::vector<platform::DirEntry> entries;
  if (folder.empty() || fs.ListFolder(folder, &entries) != 0) return;
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind == platform::EntryKind::kFolder) continue;
    const std::string path = folder + "\\" + entry.name;
    platform::FileInfo info;
    if (fs.Stat(path, false, &info) != 0 || info.owner == 0) continue;
    if (int rc = fs.Delete(path); rc != 0) LogSysError(rc, "Cannot remove the stale pipe %s", entry.name.c_str());
    else LogInfo("Removed the stale pipe %s of user %u", entry.name.c_str(), info.owner);
  }
}

bool SetFolderValue(const std::string& name, const std::string& posix) {
  std::string windows = platform::ToWindowsPath(posix).value_or(std::string());
  if (windows.empty() || !platform::WriteRegString(GetProductKeyPath(), name, windows)) {
    LogError("Cannot store %s in the settings key", name.c_str());
    return false;
  }
  return true;
}

bool WriteCaBundle(const std::string& pem) {
  platform::FileSystem& fs = platform::CurrentFileSystem();
  std::string target = platform::ToWindowsPath(platform::InstalledCaBundlePath()).value_or("");
  std::string folder = platform::ToWindowsPath(platform::WindowsFolder()).value_or("");
  std::string temp;
  if (target.empty() || fs.CreateTempFile(folder, &temp) != 0) {
    LogError("Cannot write the trusted certificate bundle");
    return false;
  }
  std::unique_ptr<platform::File> file;
  platform::OpenOptions write;
  write.access = platform::FileAccess::kWrite;
  write.disposition = platform::FileDisposition::kOpenExisting;
  write.no_follow = true;
  bool ok = fs.Open(temp, write, &file) == 0 && file->Write(pem.data(), pem.size()) == 0 &&
            file->Sync() == 0 && file->Close() == 0 && fs.SetMode(temp, 0644) == 0 &&
            fs.Rename(temp, target, true) == 0;
  if (!ok) {
    fs.Delete(temp);
    LogError("Cannot write the trusted certificate bundle");
  }
  return ok;
}

bool RegisterBackupService(const std::string& host, const std::string& unit) {
  // Quoted so that a host path with blanks stays one part of the command line.
  const std::string image = "\"" + host + "\"";
  const platform::ServiceStartType type =
      platform::QueryServiceStartType(kInstalledServiceName).value_or(platform::ServiceStartType::kAuto);
  if (!platform::RegisterService(kInstalledServiceName, image, type, "Zarn Remote Backup", unit)) {
    LogError("Cannot register the service %s", kInstalledServiceName);
    return false;
  }
  return true;
}

}  // namespace

bool InstallSystem(const InstallOptions& options) {
  bool ok = MakeFolder(platform::WindowsFolder(), 0755, false);
  ok = MakeFolder(platform::DefaultConfigFolder(), kSharedFolderMode, true) && ok;
  ok = MakeFolder(platform::DefaultDataFolder(), kSharedFolderMode, true) && ok;
  ok = MakeFolder(platform::PrivateTempFolder(), 0700, false) && ok;
  ok = MakeFolder(platform::EngineRecordFolder(), 0700, false) && ok;
  // The engine's pipes: root alone makes entries there, members reach the sockets through it.
  ok = MakeFolder(platform::UnderRoot("run/zarn"), 0755, false) && ok;
  if (MakeFolder(platform::PipeFolder(), 0750, true)) RemoveForeignPipeEntries();
  else ok = false;
  ok = SetFolderValue(GetConfigPathValueName(), platform::DefaultConfigFolder()) && ok;
  ok = SetFolderValue(GetDataPathValueName(), platform::DefaultDataFolder()) && ok;
  ok = CreateInstallKeys() && ok;
  // The members' programs write the parameters, below a key that only root can make.
  if (!platform::CurrentRegistry().CreateKey(GetParamsPath())) {
    LogError("Cannot create the key %s", GetParamsPath().c_str());
    ok = false;
  }
  if (options.ca_bundle_pem) ok = WriteCaBundle(*options.ca_bundle_pem) && ok;
  const std::string key = GetProductKeyPath();
  const auto host = [&](const char* name, const std::optional<std::string>& value) {
    if (value && !platform::WriteRegString(key, name, *value)) {
      LogError("Cannot store %s in the settings key", name);
      ok = false;
    }
  };
  const auto port = [&](const char* name, const std::optional<int>& value) {
    if (value && !platform::WriteRegDword(key, name, static_cast<uint32_t>(*value))) {
      LogError("Cannot store %s in the settings key", name);
      ok = false;
    }
  };
  host("DataServerHost", options.data_host);
  host("WebServerHost", options.web_host);
  host("UpdateHost", options.update_host);
  port("DataServerPort", options.data_port);
  port("WebServerPort", options.web_port);
  port("UpdatePort", options.update_port);
  if (options.config_application)
    ok = SetFolderValue("ConfigApplication", *options.config_application) && ok;
  if (options.service_host)
    ok = RegisterBackupService(*options.service_host, options.service_unit.value_or("")) && ok;
  return ok;
}

bool UninstallService() {
  const int rc = platform::DeleteService(kInstalledServiceName);
  if (rc != platform::kServiceErrorNone && rc != platform::kServiceErrorDoesNotExist) {
    LogError("Cannot remove the service %s (error %d)", kInstalledServiceName, rc);
    return false;
  }
  return true;
}

}  // namespace zarn
