// The shell namespace the configuration program's windows show: the root "My Computer", below it
// the desktop, the documents folder, the home folder and the fixed file systems, and every
// file-system path. For each item it gives what a file manager shows: display name, icon and
// open icon, size, modification time and, for files, the type's description.
//
// Items are named by parsing names: a Windows-form path ("C:\home\alice") or kMyComputerName.
// Nothing here follows a symbolic link: a link is an item of its own (icon kLink, size 0), and
// listing a folder reports links as links, never as the folders they point to.
//
// ShellNamespace is the interface; the process uses CurrentShellNamespace(), the desktop's
// (XDG user directories, the volumes of volumes.h, the shared MIME-info database) unless a test
// installed another. ForwardingShellNamespace passes every call on, so a test can override one.
// All calls may be made from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/mime_types.h"

namespace zarn::platform {

// The parsing name of the root. It is not a path: no path conversion accepts it.
inline constexpr char kMyComputerName[] = "::MyComputer";

// An item as the namespace identifies it (its parsing name).
struct ShellItemId {
  std::string name;
  bool operator==(const ShellItemId&) const = default;
};

// Icons of shell items, drawn by the windows from their own art.
enum class ShellIcon : int32_t {
  kComputer = 0,
  kDrive = 1,        // a fixed file system's mount point
  kFolder = 2,
  kFolderOpen = 3,
  kDesktop = 4,
  kDocuments = 5,
  kHome = 6,
  kFile = 7,
  kLink = 8,         // a symbolic link, whatever it points to
};

struct ShellItemInfo {
  std::string display_name;
  ShellIcon icon = ShellIcon::kFile;
  ShellIcon open_icon = ShellIcon::kFile;
};

struct ShellItemStatus {
  int64_t size = 0;               // bytes; 0 for folders, links and devices
  int64_t modification_time = 0;  // Unix seconds
  EntryKind kind = EntryKind::kOther;
};

enum class ShellSpecialFolder { kDesktop, kPersonal, kProfile };

class ShellNamespace {
 public:
  virtual ~ShellNamespace() = default;

  // The item a parsing name names: My Computer, or a Windows-form path that exists (a dangling
  // link exists). nullopt otherwise.
  virtual std::optional<ShellItemId> ParseName(const std::string& name) = 0;
  // The file-system path of an item; nullopt for My Computer.
  virtual std::optional<std::string> FileSystemPath(const ShellItemId& item) = 0;
  // Display name and icons; nullopt when the item no longer exists. The root volume "C:\" is
  // kRootFileSystemName, other items show their last name as DisplayName does.
  virtual std::optional<ShellItemInfo> GetInfo(const ShellItemId& item) = 0;
  // Size, modification time and kind of a Windows-form path, without following a link; nullopt
  // when it cannot be read.
  virtual std::optional<ShellItemStatus> GetStatus(const std::string& path) = 0;
  // The file type of an extension (without its dot): nullopt when there is none, an empty text
  // when the type has no description, else the description.
  virtual std::optional<std::string> FileTypeDescription(const std::string& extension) = 0;
  // An existing special folder of the current user: the desktop, the documents folder, the
  // home folder. nullopt when it has no folder or the folder is missing.
  virtual std::optional<ShellItemId> GetSpecialFolder(ShellSpecialFolder which) = 0;
  // What My Computer holds besides the desktop, the documents folder and the drive roots: the
  // home folder, then the mount points of the fixed file systems other than drive roots (the
  // folder tree adds those from the volume map itself).
  virtual std::vector<ShellItemId> ListMyComputer() = 0;
  // The entries of a folder (a Windows-form path), hidden ones included, links as kLink.
  // 0 or an errno value, as FileSystem::ListFolder.
  virtual int ListFolder(const std::string& path, std::vector<DirEntry>* entries) = 0;
};

// Passes every call to another namespace.
class ForwardingShellNamespace : public ShellNamespace {
 public:
  explicit ForwardingShellNamespace(ShellNamespace& target) : target_(target) {}
  std::optional<ShellItemId> ParseName(const std::string& name) override {
    return target_.ParseName(name);
  }
  std::optional<std::string> FileSystemPath(const ShellItemId& item) override {
    return target_.FileSystemPath(item);
  }
  std::optional<ShellItemInfo> GetInfo(const ShellItemId& item) override {
    return target_.GetInfo(item);
  }
  std::optional<ShellItemStatus> GetStatus(const std::string& path) override {
    return target_.GetStatus(path);
  }
  std::optional<std::string> FileTypeDescription(const std::string& extension) override {
    return target_.FileTypeDescription(extension);
  }
  std::optional<ShellItemId> GetSpecialFolder(ShellSpecialFolder which) override {
    return target_.GetSpecialFolder(which);
  }
  std::vector<ShellItemId> ListMyComputer() override { return target_.ListMyComputer(); }
  int ListFolder(const std::string& path, std::vector<DirEntry>* entries) override {
    return target_.ListFolder(path, entries);
  }

 private:
  ShellNamespace& target_;
};

// The desktop's namespace over the process's file system (CurrentFileSystem), volumes
// (CurrentVolumes) and user profiles (SpecialFolderPath), with file types from the given
// database.
class PosixShellNamespace : public ShellNamespace {
 public:
  explicit PosixShellNamespace(MimeTypes& mime_types) : mime_(mime_types) {}
  PosixShellNamespace(const PosixShellNamespace&) = delete;
  PosixShellNamespace& operator=(const PosixShellNamespace&) = delete;

  std::optional<ShellItemId> ParseName(const std::string& name) override;
  std::optional<std::string> FileSystemPath(const ShellItemId& item) override;
  std::optional<ShellItemInfo> GetInfo(const ShellItemId& item) override;
  std::optional<ShellItemStatus> GetStatus(const std::string& path) override;
  std::optional<std::string> FileTypeDescription(const std::string& extension) override;
  std::optional<ShellItemId> GetSpecialFolder(ShellSpecialFolder which) override;
  std::vector<ShellItemId> ListMyComputer() override;
  int ListFolder(const std::string& path, std::vector<DirEntry>* entries) override;

 private:
  MimeTypes& mime_;
};

// The desktop's namespace with the system's MIME folders.
ShellNamespace& SystemShellNamespace();
// The namespace in force for the process.
ShellNamespace& CurrentShellNamespace();

// Installs a namespace for the lifetime of this object (tests only).
class ScopedShellNamespaceOverride {
 public:
  explicit ScopedShellNamespaceOverride(ShellNamespace& shell);
  ~ScopedShellNamespaceOverride();
  ScopedShellNamespaceOverride(const ScopedShellNamespaceOverride&) = delete;
  ScopedShellNamespaceOverride& operator=(const ScopedShellNamespaceOverride&) = delete;

 private:
  ShellNamespace* previous_;
};

}  // namespace zarn::platform
