/*
 * Finds or makes the restore's own temporary folder inside the prepared-file folder, and deletes
 * leftover "zarn" files from it. RestoreTempFolder checks the path before handing it out, and
 * CleanRestoreTempFiles deletes nothing when that check fails.
 */
#include "brivane/restore_temp_files.h"

#include <cerrno>
#include <vector>

#include "brivane/prepared_file.h"
#include "core/log.h"
#include "platform/file_system.h"

namespace zarn {

std::optional<std::string> RestoreTempFolder() {
  std::optional<std::string> parent = PreparedFileFolder();
  if (!parent) return std::nullopt;
  const std::string folder = *parent + "\\restore";
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo info;
  int error = fs.Stat(folder, false, &info);
  // The folder is created only when missing. EEXIST means it appeared between Stat and create, so
  // it is examined again like any existing folder.
  if (error == ENOENT) {
    error = fs.CreateFolder(folder, 0700);
    if (error != 0 && error != EEXIST) {
      LogSysError(error, "Unable to create temporary folder %s", folder.c_str());
      return std::nullopt;
    }
    error = fs.Stat(folder, false, &info);
  }
  if (error != 0) {
    LogSysError(error, "Unable to examine temporary folder %s", folder.c_str());
    return std::nullopt;
  }
  // A reparse point is refused even when it is a directory.
  if ((info.attributes & platform::kAttrDirectory) == 0 ||
      (info.attributes & platform::kAttrReparsePoint) != 0) {
    LogError("Temporary folder is not a folder: %s", folder.c_str());
    return std::nullopt;
  }
  return folder;
}

void CleanRestoreTempFiles() {
  std::optional<std::string> folder = RestoreTempFolder();
  std::vector<platform::DirEntry> entries;
  platform::FileSystem& fs = platform::CurrentFileSystem();
  if (!folder || fs.ListFolder(*folder, &entries) != 0) {
    LogError("Unable to open temp directory to clean out restore files");
    return;
  }
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind == platform::EntryKind::kFolder) continue;
    // Folders are skipped. Names shorter than four characters never match.
    if (entry.name.compare(0, 4, "zarn") == 0) fs.Delete(*folder + "\\" + entry.name);
  }
}

}  // namespace zarn
