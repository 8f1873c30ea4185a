/*
 * Fills a shell item's fields on first request: Id parses the path once, and the file-system path,
 * display info, status and type name each build on it, with each flag set before loading so that a
 * failed load is not retried.
 */
#include "brivane_configuration/model/shell_item.h"

#include "core/volume_map.h"
#include "platform/clock.h"

namespace zarn {

ShellItem::ShellItem(std::string path) : path_(std::move(path)) {}

// The id is given, so Id never parses and path_ stays empty.
ShellItem::ShellItem(platform::ShellItemId id) : id_(std::move(id)), id_parsed_(true) {}

const std::optional<platform::ShellItemId>& ShellItem::Id() const {
  if (!id_parsed_) {
    // Marked parsed before parsing, so a path that names nothing yields nullopt once and is not
    // parsed again.
    id_parsed_ = true;
    id_ = platform::CurrentShellNamespace().ParseName(path_);
  }
  return id_;
}

const std::string& ShellItem::GetFileSystemPath() const {
  if (!path_resolved_) {
    path_resolved_ = true;
    if (const auto& id = Id()) {
      if (std::optional<std::string> path = platform::CurrentShellNamespace().FileSystemPath(*id))
        file_system_path_ = GetLongPath(*path);
    }
  }
  return file_system_path_;
}

void ShellItem::LoadInfo() const {
  if (info_loaded_) return;
  info_loaded_ = true;
  const auto& id = Id();
  if (!id) return;
  if (std::optional<platform::ShellItemInfo> info = platform::CurrentShellNamespace().GetInfo(*id)) {
    display_name_ = info->display_name;
    icon_ = info->icon;
    open_icon_ = info->open_icon;
  }
}

const std::string& ShellItem::GetDisplayName() const {
  LoadInfo();
  return display_name_;
}

platform::ShellIcon ShellItem::GetIcon() const {
  LoadInfo();
  return icon_;
}

platform::ShellIcon ShellItem::GetOpenIcon() const {
  LoadInfo();
  return open_icon_;
}

void ShellItem::LoadStatus() const {
  if (status_loaded_) return;
  status_loaded_ = true;
  // An item built from an id has an empty path_, so its status is read through its resolved
  // file-system path; with neither path, the fallbacks below apply.
  const std::string& path = path_.empty() ? GetFileSystemPath() : path_;
  std::optional<platform::ShellItemStatus> status;
  if (!path.empty()) status = platform::CurrentShellNamespace().GetStatus(path);
  if (status) {
    size_ = status->size;
    // The status time is scaled by 1000 into milliseconds, e.g. 5 becomes 5000.
    modification_time_ms_ = status->modification_time * 1000;
  } else {
    size_ = 0;
    modification_time_ms_ = platform::CurrentClock().NowUnixMs();
  }
}

int64_t ShellItem::GetSize() const {
  LoadStatus();
  return size_;
}

int64_t ShellItem::GetModificationTime() const {
  LoadStatus();
  return modification_time_ms_;
}

const std::string& ShellItem::GetTypeName() const {
  if (type_resolved_) return type_name_;
  type_resolved_ = true;
  std::string extension = ShellExtension(GetFileSystemPath());
  std::optional<std::string> description;
  if (!extension.empty()) description = platform::CurrentShellNamespace().FileTypeDescription(extension);
  if (!description) {
    type_name_ = kGenericTypeName;
  } else if (description->empty()) {
    for (char& c : extension) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    type_name_ = extension + " File";
  } else {
    type_name_ = *description;
  }
  return type_name_;
}

std::string ShellExtension(const std::string& path) {
  size_t slash = path.rfind('\\');
  size_t name_start = slash == std::string::npos ? 0 : slash + 1;
  // A dot only in an earlier component, or at the name's first character, gives no extension:
  // "C:\a.b\c" and "C:\x\.cfg" yield "", while "C:\x\r.tar.gz" yields "gz".
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot <= name_start) return "";
  return path.substr(dot + 1);
}

}  // namespace zarn
