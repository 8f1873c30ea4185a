/*
 * Manages the private temporary folder for prepared files and the names in it. PreparedFileFolder
 * finds or makes the folder and narrows it to owner-only. CreatePreparedFileBase reserves a base
 * name there, and the fragments sit beside it as "<base>.<i>". RemoveFragmentFiles deletes one
 * such set, and CleanPreparedFiles sweeps up leftover "zarn" files.
 */
#include "brivane/prepared_file.h"

#include <cerrno>
#include <vector>

#include "core/log.h"
#include "platform/file_system.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

constexpr uint32_t kPrivateMode = 0700;

// "C:\a\b" -> ("C:\a", "b").
std::pair<std::string, std::string> SplitLast(const std::string& path) {
  const size_t slash = path.rfind('\\');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

bool IsClientDataFile(std::string_view path) { return path == "simple.map" || path == "zarn.log"; }

std::string FragmentFileName(const std::string& base, int index) {
  return base + "." + std::to_string(index);
}

std::optional<std::string> PreparedFileFolder() {
  const std::string posix = platform::PrivateTempFolder();
  std::optional<std::string> folder = platform::ToWindowsPath(posix);
  if (!folder) {
    LogError("Unusable temporary folder: %s", platform::PrintableName(posix).c_str());
    return std::nullopt;
  }
  platform::FileSystem& fs = platform::CurrentFileSystem();
  platform::FileInfo info;
  int error = fs.Stat(*folder, false, &info);
  // Only ENOENT leads to creation; any other Stat error ends in the failure below.
  if (error == ENOENT) {
    // The parents are shared with other programs: only the last folder is private.
    const std::string parent = SplitLast(*folder).first;
    if (int e = fs.CreateFolders(parent, 0755)) {
      LogSysError(e, "Unable to create temporary folder %s", parent.c_str());
      return std::nullopt;
    }
    error = fs.CreateFolder(*folder, kPrivateMode);
    // EEXIST is accepted because the folder may appear between the Stat and this call; the second
    // Stat then checks what is there.
    if (error != 0 && error != EEXIST) {
      LogSysError(error, "Unable to create temporary folder %s", folder->c_str());
      return std::nullopt;
    }
    error = fs.Stat(*folder, false, &info);
  }
  if (error != 0) {
    LogSysError(error, "Unable to examine temporary folder %s", folder->c_str());
    return std::nullopt;
  }
  // A reparse point is refused even when it also reports itself as a folder.
  if ((info.attributes & platform::kAttrDirectory) == 0 ||
      (info.attributes & platform::kAttrReparsePoint) != 0) {
    LogError("Temporary folder is not a folder: %s", folder->c_str());
    return std::nullopt;
  }
  // Any difference is reset, not only a wider mode: 0755 and 0500 both become 0700.
  if ((info.mode & 07777) != kPrivateMode) {
    if (int e = fs.SetMode(*folder, kPrivateMode)) {
      LogSysError(e, "Unable to restrict temporary folder %s", folder->c_str());
      return std::nullopt;
    }
  }
  return folder;
}

int CreatePreparedFileBase(std::string* base) {
  std::optional<std::string> folder = PreparedFileFolder();
  // EACCES stands for every reason the folder is unusable; the cause has already been logged.
  if (!folder) return EACCES;
  return platform::CurrentFileSystem().CreateTempFile(*folder, base);
}

void RemovePreparedFile(const PreparedFile& file) { RemoveFragmentFiles(file.temp_base); }

void RemoveFragmentFiles(const std::string& base) {
  // An empty base, as for in-memory fragments or a deletion, has nothing on disk.
  if (base.empty()) return;
  // Only the encoder writes "<base>.<i>", and only these twelve: no need to list the folder.
  platform::FileSystem& fs = platform::CurrentFileSystem();
  for (int i = 0; i < kFragmentCount; ++i) fs.Delete(FragmentFileName(base, i));
  // The base goes last, so its name stays reserved until its fragments are gone.
  fs.Delete(base);
}

void CleanPreparedFiles() {
  std::optional<std::string> folder = PreparedFileFolder();
  std::vector<platform::DirEntry> entries;
  platform::FileSystem& fs = platform::CurrentFileSystem();
  if (!folder || fs.ListFolder(*folder, &entries) != 0) {
    LogError("Unable to open temp directory to clean out prepared files");
    return;
  }
  for (const platform::DirEntry& entry : entries) {
    if (entry.kind == platform::EntryKind::kFolder) continue;
    const std::string& n = entry.name;
    // The match is case-sensitive: "zarnA.tmp" and "zarnA.tmp.7" match, while "zarn", "zarnA" and
    // "ZARN.x" do not.
    if (n.size() >= 5 && n.compare(0, 4, "zarn") == 0 && n.find('.', 4) != std::string::npos)
      fs.Delete(*folder + "\\" + n);
  }
}

}  // namespace zarn
