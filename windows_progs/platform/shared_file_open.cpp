#include "platform/shared_file_open.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>

#include "platform/clock.h"

namespace zarn::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

int Errno() { return errno ? errno : EIO; }

// The folder of a path, opened (it is trusted, being made by root), and the path's last name.
struct FolderOf {
  Descriptor fd{-1};
  struct stat info {};
  std::string path;
  std::string name;
};

// Splits an absolute POSIX path into its folder and last name; false when it has no last name.
bool SplitPath(const std::string& posix_path, std::string* folder, std::string* name) {
  const size_t cut = posix_path.rfind('/');
  if (cut == std::string::npos || cut + 1 >= posix_path.size()) return false;
  *folder = cut == 0 ? "/" : posix_path.substr(0, cut);
  *name = posix_path.substr(cut + 1);
  return true;
}

// The POSIX path of a name in the folder.
std::string PathIn(const FolderOf& folder, const std::string& name) {
  return (folder.path == "/" ? "" : folder.path) + "/" + name;
}

// Opens the folder of posix_path for a call under the rule of owner; 0 or an errno value.
int OpenFolderOf(const std::string& posix_path, FileOwner owner, FolderOf* folder) {
  if (owner == FileOwner::kAnyone || !SplitPath(posix_path, &folder->path, &folder->name)) return EINVAL;
  folder->fd.reset(open(folder->path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder->fd.get() < 0) return Errno();
  return fstat(folder->fd.get(), &folder->info) == 0 ? 0 : Errno();
}

Squatter KindOf(const struct stat& entry) {
  if (S_ISLNK(entry.st_mode)) return Squatter::kLink;
  if (S_ISDIR(entry.st_mode)) return Squatter::kFolder;
  if (!S_ISREG(entry.st_mode)) return Squatter::kSpecial;
  return entry.st_nlink != 1 ? Squatter::kLinkedFile : Squatter::kForeignFile;
}

// "<name>.<YYYYmmddHHMMSS>" in the process clock's local time.
std::string AsideName(const std::string& name) {
  const time_t now = static_cast<time_t>(CurrentClock().NowUnix());
  tm local {};
  char stamp[16] = "";
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return name + "." + stamp;
}

// Removes the entry name of folder (entry: what lstat gave for it), or moves it aside to
// "<base>.<stamp>[-n]" (a name that was free) when keep_files and it is a regular file, or when it
// is a folder that is not empty (a member's tree is never walked). 0 or an errno value.
int SetAsideEntry(const FolderOf& folder, const std::string& name, const std::string& base,
                  const struct stat& entry, bool keep_files, SetAside* set_aside) {
  const int fd = folder.fd.get();
  const Squatter kind = KindOf(entry);
  if (set_aside) *set_aside = SetAside{kind, std::string()};
  const bool regular = kind == Squatter::kLinkedFile || kind == Squatter::kForeignFile;
  if (kind == Squatter::kFolder) {
    if (unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return 0;
    if (errno != ENOTEMPTY && errno != EEXIST) return Errno();
  } else if (!regular || !keep_files) {
    return unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT ? 0 : Errno();
  }
  const std::string stamped = AsideName(base);
  for (int n = 0; n < 100; ++n) {
    const std::string aside = n == 0 ? stamped : stamped + "-" + std::to_string(n);
    if (renameat2(fd, name.c_str(), fd, aside.c_str(), RENAME_NOREPLACE) == 0) {
      if (set_aside) set_aside->moved_to = PathIn(folder, aside);
      return 0;
    }
    if (errno == ENOENT) return 0;
    if (errno != EEXIST) return Errno();
  }
  return EEXIST;
}

// A new empty file of this process's with exactly mode, beside the folder's name under a fresh
// name ("<name>.XXXXXX"): that name, or empty with *error set.
std::string CreateBeside(const FolderOf& folder, uint32_t mode, int* error) {
  std::string path = PathIn(folder, folder.name + ".XXXXXX");
  Descriptor file(mkostemp(path.data(), O_CLOEXEC));
  if (file.get() < 0 || fchmod(file.get(), mode & 07777) != 0) {
    *error = Errno();
    if (file.get() >= 0) unlink(path.c_str());
    return std::string();
  }
  return path.substr(path.rfind('/') + 1);
}

// FreeSharedName, and with create_mode ClaimSharedFile.
int Claim(const std::string& posix_path, std::optional<uint32_t> create_mode, FileOwner owner,
          SetAside* set_aside) {
  if (set_aside) *set_aside = SetAside{};
  FolderOf folder;
  if (int error = OpenFolderOf(posix_path, owner, &folder)) return error;
  const int fd = folder.fd.get();
  const char* name = folder.name.c_str();
  bool exchange = true;  // false where the file system cannot rename with flags
  // Each round ends or set something aside; a member planting entries again and again makes the
  // call fail, never pass.
  for (int round = 0; round < 8; ++round) {
    struct stat entry {};
    const bool missing = fstatat(fd, name, &entry, AT_SYMLINK_NOFOLLOW) != 0;
    if (missing && errno != ENOENT) return Errno();
    if (!missing && S_ISREG(entry.st_mode) && CheckSharedFile(entry, folder.info, owner) == 0) return 0;
    if (!create_mode || !exchange) {
      if (missing && !create_mode) return 0;
      if (!missing) {
        if (int error = SetAsideEntry(folder, folder.name, folder.name, entry, true, set_aside)) return error;
        continue;
      }
      Descriptor file(openat(fd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, *create_mode));
      if (file.get() < 0 && errno == EEXIST) continue;  // planted in between: look again
      if (file.get() < 0) return Errno();
      return fchmod(file.get(), *create_mode & 07777) == 0 ? 0 : Errno();
    }
    // The new file takes the name in one step, whatever a member puts there meanwhile: what
    // stood there is swapped to the new file's fresh name and set aside from there.
    int error = 0;
    const std::string fresh = CreateBeside(folder, *create_mode, &error);
    if (fresh.empty()) return error;
    if (renameat2(fd, fresh.c_str(), fd, name, missing ? RENAME_NOREPLACE : RENAME_EXCHANGE) == 0) {
      if (missing) return 0;
      struct stat swapped {};
      if (fstatat(fd, fresh.c_str(), &swapped, AT_SYMLINK_NOFOLLOW) != 0) return 0;  // its owner took it
      if (SetAsideEntry(folder, fresh, folder.name, swapped, true, set_aside) != 0 && set_aside)
        set_aside->moved_to = PathIn(folder, fresh);
      return 0;
    }
    error = errno;
    unlinkat(fd, fresh.c_str(), 0);
    if (error == EINVAL || error == ENOTSUP) {
      exchange = false;
    } else if (error != (missing ? EEXIST : ENOENT)) {  // else planted, or gone, in between
      return error;
    }
  }
  return EPERM;
}

}  // namespace

int CheckSharedName(const std::string& posix_path, FileOwner owner) {
  std::string folder_path, name;
  if (owner == FileOwner::kAnyone || !SplitPath(posix_path, &folder_path, &name)) return EINVAL;
  struct stat entry {}, folder {};
  if (lstat(posix_path.c_str(), &entry) != 0 || stat(folder_path.c_str(), &folder) != 0) return Errno();
  if (S_ISLNK(entry.st_mode)) return ELOOP;
  return CheckSharedFile(entry, folder, owner);
}

int ClaimSharedFile(const std::string& posix_path, uint32_t create_mode, FileOwner owner,
                    SetAside* set_aside) {
  return Claim(posix_path, create_mode, owner, set_aside);
}

int FreeSharedName(const std::string& posix_path, FileOwner owner, SetAside* set_aside) {
  return Claim(posix_path, std::nullopt, owner, set_aside);
}

int CheckSharedFile(const struct stat& file, const struct stat& folder, FileOwner owner) {
  if (owner == FileOwner::kAnyone) return 0;
  if (S_ISDIR(file.st_mode)) return EISDIR;
  if (!S_ISREG(file.st_mode)) return ENXIO;
  // A second link is a name for someone else's file (a hard link a member made).
  if (file.st_nlink != 1) return EPERM;
  if (file.st_uid == geteuid()) return 0;
  if (owner == FileOwner::kProcessOrGroup && file.st_gid == folder.st_gid) return 0;
  return EPERM;
}

int OpenSharedFile(const std::string& posix_path, int access_flags, FileDisposition disposition,
                   uint32_t create_mode, FileOwner owner, int* fd) {
  FolderOf of;
  if (int error = OpenFolderOf(posix_path, owner, &of)) return error;
  const Descriptor& folder = of.fd;
  const struct stat& folder_info = of.info;
  const std::string& name = of.name;

  const int flags = access_flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const auto create = [&]() { return openat(folder.get(), name.c_str(), flags | O_CREAT | O_EXCL, create_mode); };
  // Each round either ends or removed something under the name; a member racing to plant
  // entries again makes the call fail, never use their entry.
  for (int round = 0; round < 8; ++round) {
    bool created = false;
    int opened = -1;
    if (disposition == FileDisposition::kCreateNew) {
      opened = create();
      created = opened >= 0;
    } else {
      opened = openat(folder.get(), name.c_str(), flags);
      if (opened < 0 && errno == ENOENT && disposition != FileDisposition::kOpenExisting) {
        opened = create();
        if (opened < 0 && errno == EEXIST) continue;  // planted in between: look again
        created = opened >= 0;
      }
    }
    int error = 0;
    if (opened < 0) {
      error = Errno();
    } else {
      struct stat info {};
      error = fstat(opened, &info) != 0 ? Errno() : CheckSharedFile(info, folder_info, owner);
      if (error) close(opened);
    }
    if (error) {
      // A link (ELOOP), a FIFO without reader (ENXIO), a folder (EISDIR) or a file that fails
      // the check is no file of ours: replaced when the call replaces anyway, else refused.
      const bool squatter = error == ELOOP || error == ENXIO || error == EISDIR || error == EPERM;
      if (disposition != FileDisposition::kCreateAlways || !squatter) return error;
      struct stat entry {};
      if (fstatat(folder.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return error;
      }
      if (SetAsideEntry(of, name, name, entry, false, nullptr) != 0) return error;
      continue;
    }
    Descriptor file(opened);
    if (created && fchmod(file.get(), create_mode & 07777) != 0) return Errno();
    if (!created && disposition == FileDisposition::kCreateAlways && ftruncate(file.get(), 0) != 0)
      return Errno();
    if (fcntl(file.get(), F_SETFL, fcntl(file.get(), F_GETFL) & ~O_NONBLOCK) != 0) return Errno();
    *fd = file.release();
    return 0;
  }
  return EPERM;
}

}  // namespace zarn::platform
