// One item of the shell namespace as the file list and the folder tree show it: file-system
// path, display name, icons, size, modification time and type name.
//
// Items are cheap until asked: each group of fields is loaded on its first request, through the
// process's shell namespace (platform/shell_namespace.h), and never again, whether the load
// succeeded or not. Copies carry what was loaded. One thread uses an item at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/shell_namespace.h"

namespace zarn {

class ShellItem {
 public:
  // The type name of a file whose extension has no file type; the windows translate it.
  static constexpr const char* kGenericTypeName = "File";

  // From a file-system path or a parsing name (kMyComputerName).
  explicit ShellItem(std::string path);
  // From an item the namespace handed out (its path is empty; the item's own is used).
  explicit ShellItem(platform::ShellItemId id);
  ShellItem(const ShellItem&) = default;
  ShellItem& operator=(const ShellItem&) = default;

  const std::string& path() const { return path_; }

  // The file-system path in long form with an upper-case drive letter; empty when the item has
  // none (My Computer) or cannot be parsed.
  const std::string& GetFileSystemPath() const;
  // Empty, and icons kFile, when the item cannot be parsed.
  const std::string& GetDisplayName() const;
  platform::ShellIcon GetIcon() const;
  platform::ShellIcon GetOpenIcon() const;
  // Bytes; 0 when the status cannot be read (links count 0: they are never followed).
  int64_t GetSize() const;
  // Milliseconds since 1970; the current time when the status cannot be read.
  int64_t GetModificationTime() const;
  // The file type's description; "<EXT> File" for a type without one; kGenericTypeName when the
  // extension has no type (or the name has no extension).
  const std::string& GetTypeName() const;

 private:
  // The parsed item, or nullopt when the path names nothing.
  const std::optional<platform::ShellItemId>& Id() const;
  void LoadInfo() const;
  void LoadStatus() const;

  std::string path_;
  mutable std::optional<platform::ShellItemId> id_;
  mutable std::string file_system_path_;
  mutable std::string display_name_;
  mutable platform::ShellIcon icon_ = platform::ShellIcon::kFile;
  mutable platform::ShellIcon open_icon_ = platform::ShellIcon::kFile;
  mutable int64_t size_ = 0;
  mutable int64_t modification_time_ms_ = 0;
  mutable std::string type_name_;
  mutable bool id_parsed_ = false;
  mutable bool path_resolved_ = false;
  mutable bool info_loaded_ = false;
  mutable bool status_loaded_ = false;
  mutable bool type_resolved_ = false;
};

// The extension of a file name or path as the type name reads it: the text after the last "."
// of the last component, none when the name begins with its only dot.
std::string ShellExtension(const std::string& path);

}  // namespace zarn
