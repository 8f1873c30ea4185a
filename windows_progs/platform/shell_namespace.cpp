/*
 * Answers shell queries from the process's file system. Items are parsing names: kMyComputerName,
 * or a Windows-form path. Most queries rest on GetStatus, which looks at an entry without
 * following a link, so a link is always reported as kLink. A folder's icon comes from comparing
 * its trimmed path with the special folders, the drive roots and the fixed mount points.
 * CurrentShellNamespace returns a test's override when one is installed, else a process-wide
 * namespace that is built once and never destroyed.
 */
#include "platform/shell_namespace.h"

#include <atomic>

#include "platform/display_path.h"
#include "platform/user_profiles.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

// The installed override, or null for the system namespace. It is atomic so that any thread can
// read it while a test installs or removes one.
std::atomic<ShellNamespace*> g_override{nullptr};

// "C:\a\" -> "C:\a"; drive roots keep their "\".
std::string WithoutTrailingSeparator(std::string path) {
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// Matches "C:" or "C:\" only; the first character is not checked.
bool IsDriveRoot(const std::string& path) {
  return (path.size() == 2 || (path.size() == 3 && path[2] == '\\')) && path[1] == ':';
}

std::string LastComponent(const std::string& path) {
  std::string trimmed = WithoutTrailingSeparator(path);
  // For example, "C:\a\b\" is trimmed to "C:\a\b" and gives "b"; a name without a backslash is
  // returned whole.
  size_t slash = trimmed.rfind('\\');
  return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

bool IsFixedMountPoint(const std::string& path) {
  // Each mount point is trimmed the same way as the argument, so "D:\data\" matches "D:\data";
  // path must already be trimmed.
  for (const FixedVolume& volume : CurrentVolumes().ListFixedVolumes()) {
    for (const std::string& mount : volume.mount_points) {
      if (SamePath(WithoutTrailingSeparator(mount), path)) return true;
    }
  }
  return false;
}

std::optional<std::string> SpecialFolder(ShellSpecialFolder which) {
  switch (which) {
    case ShellSpecialFolder::kDesktop: return SpecialFolderPath(16);
    case ShellSpecialFolder::kPersonal: return SpecialFolderPath(5);
    case ShellSpecialFolder::kProfile: return SpecialFolderPath(40);
  }
  return std::nullopt;
}

// The icon a folder shows: its special meaning first, then the plain folder.
ShellIcon FolderIcon(const std::string& path) {
  static const std::pair<ShellSpecialFolder, ShellIcon> kSpecial[] = {
      {ShellSpecialFolder::kDesktop, ShellIcon::kDesktop},
      {ShellSpecialFolder::kPersonal, ShellIcon::kDocuments},
      {ShellSpecialFolder::kProfile, ShellIcon::kHome},
  };
  // The first match wins, so a desktop that is also the home folder gets the desktop icon. Drive
  // icons apply only to folders that are not special.
  for (const auto& [which, icon] : kSpecial) {
    std::optional<std::string> special = SpecialFolder(which);
    if (special && SamePath(WithoutTrailingSeparator(*special), path)) return icon;
  }
  if (IsDriveRoot(path) || IsFixedMountPoint(path)) return ShellIcon::kDrive;
  return ShellIcon::kFolder;
}

}  // namespace

std::optional<ShellItemId> PosixShellNamespace::ParseName(const std::string& name) {
  // The root is accepted without touching the disk; any other name must be readable by GetStatus,
  // and a dangling link counts.
  if (name == kMyComputerName) return ShellItemId{name};
  if (!GetStatus(name)) return std::nullopt;
  return ShellItemId{name};
}

std::optional<std::string> PosixShellNamespace::FileSystemPath(const ShellItemId& item) {
  // The path returned is the Windows-form name itself; ToPosixPath serves only to refuse names
  // that are not paths.
  if (item.name == kMyComputerName || !ToPosixPath(item.name)) return std::nullopt;
  return item.name;
}

std::optional<ShellItemInfo> PosixShellNamespace::GetInfo(const ShellItemId& item) {
  if (item.name == kMyComputerName)
    return ShellItemInfo{"My Computer", ShellIcon::kComputer, ShellIcon::kComputer};
  std::optional<ShellItemStatus> status = GetStatus(item.name);
  if (!status) return std::nullopt;
  std::string path = WithoutTrailingSeparator(item.name);
  ShellItemInfo info;
  // For example, "C:\home\alice\" shows as the result of DisplayName("alice"); "C:" and "C:\" show
  // kRootFileSystemName.
  info.display_name = IsDriveRoot(path) ? kRootFileSystemName : DisplayName(LastComponent(path));
  switch (status->kind) {
    case EntryKind::kLink:
      info.icon = info.open_icon = ShellIcon::kLink;
      break;
    case EntryKind::kFolder:
      info.icon = info.open_icon = FolderIcon(path);
      // Only the plain folder gets a separate open icon; special folders and drives keep the same
      // icon when open.
      if (info.icon == ShellIcon::kFolder) info.open_icon = ShellIcon::kFolderOpen;
      break;
    default:
      info.icon = info.open_icon = ShellIcon::kFile;
      break;
  }
  return info;
}

std::optional<ShellItemStatus> PosixShellNamespace::GetStatus(const std::string& path) {
  FileInfo info;
  if (CurrentFileSystem().Stat(path, false, &info) != 0) return std::nullopt;
  ShellItemStatus status;
  status.modification_time = info.modification_time;
  // The reparse bit is tested first, so a link to a folder is a link. Size stays 0 for every kind
  // except a regular file.
  if (info.attributes & kAttrReparsePoint) {
    status.kind = EntryKind::kLink;
  } else if (info.attributes & kAttrDirectory) {
    status.kind = EntryKind::kFolder;
  } else if (info.attributes & kAttrDevice) {
    status.kind = EntryKind::kOther;
  } else {
    status.kind = EntryKind::kFile;
    status.size = info.size;
  }
  return status;
}

std::optional<std::string> PosixShellNamespace::FileTypeDescription(const std::string& extension) {
  // Two lookups: extension to MIME type, then type to description; an unknown extension gives
  // nullopt.
  std::optional<std::string> type = mime_.TypeOfExtension(extension);
  if (!type) return std::nullopt;
  return mime_.Description(*type);
}

std::optional<ShellItemId> PosixShellNamespace::GetSpecialFolder(ShellSpecialFolder which) {
  std::optional<std::string> path = SpecialFolder(which);
  if (!path) return std::nullopt;
  std::optional<ShellItemStatus> status = GetStatus(*path);
  // A special folder that is missing or not a folder (a file, a link) gives nullopt.
  if (!status || status->kind != EntryKind::kFolder) return std::nullopt;
  return ShellItemId{*path};
}

std::vector<ShellItemId> PosixShellNamespace::ListMyComputer() {
  std::vector<ShellItemId> items;
  auto add = [&items](const std::string& path) {
    // Duplicates are dropped by SamePath and the first one is kept, so the home folder stays ahead
    // of a mount point with the same path.
    for (const ShellItemId& item : items) {
      if (SamePath(item.name, path)) return;
    }
    items.push_back(ShellItemId{path});
  };
  if (std::optional<ShellItemId> home = GetSpecialFolder(ShellSpecialFolder::kProfile))
    add(home->name);
  for (const FixedVolume& volume : CurrentVolumes().ListFixedVolumes()) {
    for (const std::string& mount : volume.mount_points) {
      std::string path = WithoutTrailingSeparator(mount);
      if (IsDriveRoot(path)) continue;
      // A file can be mounted too (a container's /etc/hosts): it is no place to browse.
      std::optional<ShellItemStatus> status = GetStatus(path);
      if (status && status->kind == EntryKind::kFolder) add(path);
    }
  }
  return items;
}

int PosixShellNamespace::ListFolder(const std::string& path, std::vector<DirEntry>* entries) {
  return CurrentFileSystem().ListFolder(path, entries);
}

ShellNamespace& SystemShellNamespace() {
  // Function-local statics are initialised once under the language's thread-safe rule; leaking
  // them lets calls from any thread outlive static destruction.
  static MimeTypes* mime = new MimeTypes(SystemMimeFolders());  // never destroyed: any thread
  static PosixShellNamespace* shell = new PosixShellNamespace(*mime);
  return *shell;
}

ShellNamespace& CurrentShellNamespace() {
  ShellNamespace* shell = g_override.load();
  return shell ? *shell : SystemShellNamespace();
}

ScopedShellNamespaceOverride::ScopedShellNamespaceOverride(ShellNamespace& shell)
    : previous_(g_override.exchange(&shell)) {}
ScopedShellNamespaceOverride::~ScopedShellNamespaceOverride() { g_override.store(previous_); }

}  // namespace zarn::platform
