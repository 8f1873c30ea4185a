#include "platform/shared_file_open.h"

#include <fcntl.h>
#include <sched.h>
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

bool SameEntry(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether an entry (as lstat gives it) is a file the rule allows.
bool Allowed(const struct stat& entry, const struct stat& folder, FileOwner owner) {
  return S_ISREG(entry.st_mode) && CheckSharedFile(entry, folder, owner) == 0;
}

// Each round of a call either ends or sets something aside; a member planting entries again and
// again makes the call fail, never pass.
constexpr int kRounds = 8;

// An entry without links lost its name after it was looked up or opened (another writer renamed
// its new file onto the name): the name is looked at again, never taken for what stood there.
constexpr int kLookUps = kLookUpsOfAReplacedName;

// lstat of name in the folder fd (or of a path, with AT_FDCWD): 0, or an errno value (ENOENT when
// nothing is there).
int LookUp(int fd, const char* name, struct stat* entry) {
  for (int n = 0; n < kLookUps; ++n) {
    if (fstatat(fd, name, entry, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (entry->st_nlink != 0) return 0;
    sched_yield();
  }
  return EAGAIN;
}

// "<name>.<YYYYmmddHHMMSS>" in the process clock's local time.
std::string AsideName(const std::string& name) {
  const time_t now = static_cast<time_t>(CurrentClock().NowUnix());
  tm local {};
  char stamp[16] = "";
  if (localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
  return name + "." + stamp;
}

// Moves the entry name of folder to a name that was free, "<base>.<stamp>[-n]"; 0 (*aside set)
// or an errno value (ENOENT when nothing is there any more).
int MoveAside(const FolderOf& folder, const std::string& name, const std::string& base,
              std::string* aside) {
  const int fd = folder.fd.get();
  const std::string stamped = AsideName(base);
  for (int n = 0; n < 100; ++n) {
    *aside = n == 0 ? stamped : stamped + "-" + std::to_string(n);
    if (renameat2(fd, name.c_str(), fd, aside->c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return Errno();
  }
  return EEXIST;
}

// Sets aside the entry name of folder, which was looked at and failed the rule. Only names can
// be acted on, and another writer may have put its file under the name since, so whatever holds
// the name is first moved aside to "<base>.<stamp>[-n]" and judged there: a file the rule allows
// goes back (nothing is set aside); a link, FIFO, socket, empty folder or, unless keep_files, a
// regular file is removed; a folder that is not empty (a member's tree is never walked) or a kept
// file stays aside. 0 or an errno value.
int SetAsideEntry(const FolderOf& folder, const std::string& name, const std::string& base,
                  bool keep_files, FileOwner owner, SetAside* set_aside) {
  const int fd = folder.fd.get();
  std::string aside;
  if (int error = MoveAside(folder, name, base, &aside)) return error == ENOENT ? 0 : error;
  struct stat moved {};
  if (fstatat(fd, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) != 0) return 0;  // its owner took it
  const bool allowed = Allowed(moved, folder.info, owner);
  if (allowed) {
    if (renameat2(fd, aside.c_str(), fd, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EEXIST) return Errno();
    // Yet another entry took the name meanwhile: this file stays aside, and is told.
  }
  const Squatter kind = KindOf(moved);
  bool removed = false;
  if (kind == Squatter::kFolder) {
    removed = unlinkat(fd, aside.c_str(), AT_REMOVEDIR) == 0;  // else not empty: it stays aside
  } else if (!allowed && (kind == Squatter::kLink || kind == Squatter::kSpecial || !keep_files)) {
    removed = unlinkat(fd, aside.c_str(), 0) == 0 || errno == ENOENT;
  }
  if (set_aside) *set_aside = SetAside{kind, removed ? std::string() : PathIn(folder, aside)};
  return 0;
}

// A new empty file of this process's with exactly mode, beside the folder's name under a fresh
// name ("<name>.XXXXXX"): that name (*made: the file), or empty with *error set.
std::string CreateBeside(const FolderOf& folder, uint32_t mode, struct stat* made, int* error) {
  std::string path = PathIn(folder, folder.name + ".XXXXXX");
  Descriptor file(mkostemp(path.data(), O_CLOEXEC));
  if (file.get() < 0 || fchmod(file.get(), mode & 07777) != 0 || fstat(file.get(), made) != 0) {
    *error = Errno();
    if (file.get() >= 0) unlink(path.c_str());
    return std::string();
  }
  return path.substr(path.rfind('/') + 1);
}

// After the new file (made) was swapped with what stood under the folder's name, that entry lies
// under fresh. Set aside from there, unless it is a file the rule allows: then another writer's
// file took the name after it was looked at (its program may have opened it already), and it
// gets the name back.
int SettleSwapped(const FolderOf& folder, const std::string& fresh, const struct stat& made,
                  FileOwner owner, SetAside* set_aside) {
  const int fd = folder.fd.get();
  for (bool given_back = false;; given_back = true) {
    struct stat swapped {};
    if (int error = LookUp(fd, fresh.c_str(), &swapped)) return error == ENOENT ? 0 : error;
    if (SameEntry(swapped, made)) return unlinkat(fd, fresh.c_str(), 0) == 0 ? 0 : Errno();
    const bool allowed = Allowed(swapped, folder.info, owner);
    if (allowed && !given_back &&
        renameat2(fd, fresh.c_str(), fd, folder.name.c_str(), RENAME_EXCHANGE) == 0)
      continue;
    // Else yet another writer's file took the name meanwhile: this one stays aside, and is told.
    if ((allowed || SetAsideEntry(folder, fresh, folder.name, true, owner, set_aside) != 0) && set_aside)
      *set_aside = SetAside{KindOf(swapped), PathIn(folder, fresh)};
    return 0;
  }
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
  for (int round = 0; round < kRounds; ++round) {
    struct stat entry {};
    const int looked = LookUp(fd, name, &entry);
    const bool missing = looked == ENOENT;
    if (looked != 0 && !missing) return looked;
    if (!missing && Allowed(entry, folder.info, owner)) return 0;
    if (!create_mode || !exchange) {
      if (missing && !create_mode) return 0;
      if (!missing) {
        if (int error = SetAsideEntry(folder, folder.name, folder.name, true, owner, set_aside))
          return error;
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
    struct stat made {};
    const std::string fresh = CreateBeside(folder, *create_mode, &made, &error);
    if (fresh.empty()) return error;
    if (renameat2(fd, fresh.c_str(), fd, name, missing ? RENAME_NOREPLACE : RENAME_EXCHANGE) == 0)
      return missing ? 0 : SettleSwapped(folder, fresh, made, owner, set_aside);
    error = errno;
    unlinkat(fd, fresh.c_str(), 0);
    if (error == EINVAL || error == ENOTSUP) {
      exchange = false;
    } else if (error != (missing ? EEXIST : ENOENT) && error != EPERM) {
      // Else planted or gone in between, or (EPERM) what stands there now is not this process's
      // to move in the sticky folder: look again.
      return error;
    }
  }
  return EPERM;
}

}  // namespace

int CheckSharedName(const std::string& posix_path, FileOwner owner) {
  std::string folder_path, name;
  if (owner == FileOwner::kAnyone || !SplitPath(posix_path, &folder_path, &name)) return EINVAL;
  struct stat entry {};
  if (int error = LookUp(AT_FDCWD, posix_path.c_str(), &entry)) return error;
  if (S_ISLNK(entry.st_mode)) return ELOOP;
  return CheckSharedFileAt(entry, posix_path, owner);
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
  // Opened (or looked up) just before another writer's file was renamed onto its name.
  if (file.st_nlink == 0) return ENOENT;
  // A second link is a name for someone else's file (a hard link a member made).
  if (file.st_nlink != 1) return EPERM;
  if (file.st_uid == geteuid()) return 0;
  if (owner == FileOwner::kProcessOrGroup && file.st_gid == folder.st_gid) return 0;
  return EPERM;
}

int CheckSharedFileAt(const struct stat& file, const std::string& posix_path, FileOwner owner) {
  struct stat folder {};
  // The folder decides only for a file of the group that is not the process's own.
  if (owner == FileOwner::kProcessOrGroup && S_ISREG(file.st_mode) && file.st_nlink == 1 &&
      file.st_uid != geteuid()) {
    std::string folder_path, name;
    if (!SplitPath(posix_path, &folder_path, &name)) return EPERM;
    if (stat(folder_path.c_str(), &folder) != 0) return Errno();
  }
  return CheckSharedFile(file, folder, owner);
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
  // A member racing to plant entries again makes the call fail, never use their entry.
  int lost = 0;  // files opened just before another writer's file took the name
  for (int round = 0; round < kRounds; ++round) {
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
      if (error == ENOENT && ++lost < kLookUps) {
        --round;  // not a round: open what holds the name now
        sched_yield();
        continue;
      }
    }
    if (error) {
      // A link (ELOOP), a FIFO without reader (ENXIO), a folder (EISDIR) or a file that fails
      // the check is no file of ours: replaced when the call replaces anyway, else refused.
      const bool squatter = error == ELOOP || error == ENXIO || error == EISDIR || error == EPERM;
      if (disposition != FileDisposition::kCreateAlways || !squatter) return error;
      struct stat entry {};
      if (int looked = LookUp(folder.get(), name.c_str(), &entry)) {
        if (looked == ENOENT) continue;
        return error;
      }
      if (Allowed(entry, folder_info, owner)) continue;  // another writer's file took the name
      if (SetAsideEntry(of, name, name, false, owner, nullptr) != 0) return error;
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
