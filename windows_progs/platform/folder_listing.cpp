/*
 * Lists a folder open as a descriptor, skipping "." and "..", and hands each entry to a callback
 * with its kind, taken from the listing or, where unknown, looked up without following links; the
 * loop ends when the callback declines or readdir stops.
 */
#include "platform/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarn::platform {
namespace {

EntryKind KindOfMode(mode_t mode) {
  return S_ISREG(mode) ? EntryKind::kFile
         : S_ISDIR(mode) ? EntryKind::kFolder
         : S_ISLNK(mode) ? EntryKind::kLink
                         : EntryKind::kOther;
}

EntryKind KindOf(const dirent& entry, int folder) {
  switch (entry.d_type) {
    case DT_REG:
      return EntryKind::kFile;
    case DT_DIR:
      return EntryKind::kFolder;
    case DT_LNK:
      return EntryKind::kLink;
    // The listing may leave the type unknown; looking at the entry itself keeps a link a link.
    case DT_UNKNOWN: {
      struct stat st {};
      if (fstatat(folder, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return EntryKind::kOther;
      return KindOfMode(st.st_mode);
    }
    default:
      return EntryKind::kOther;
  }
}

}  // namespace

int ListFolderEntries(int fd, const std::function<bool(const ListedEntry&)>& visit) {
  DIR* dir = fdopendir(fd);
  if (!dir) {
    // The descriptor was taken over, so it is closed here even on failure.
    const int error = errno ? errno : EIO;
    close(fd);
    return error;
  }
  const int folder = dirfd(dir);
  int error = 0;
  for (;;) {
    // readdir returns null both at the end and on error; only an error sets errno, so the end
    // gives 0.
    errno = 0;
    const dirent* entry = readdir(dir);
    if (!entry) {
      error = errno;
      break;
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(ListedEntry{name, KindOf(*entry, folder), folder})) break;
  }
  closedir(dir);
  return error;
}

}  // namespace zarn::platform
