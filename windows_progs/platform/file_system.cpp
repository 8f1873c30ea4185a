/*
 * Implements FileSystem on POSIX calls over Windows-form paths. Each method maps its path with
 * ToPosixPath, fails with EINVAL when that is impossible, and returns an errno value, or 0 on
 * success. Files come back as PosixFile objects that each own one descriptor. Walked calls go
 * through the HeldFolders of the HeldFolderScope in force, which is shared by the whole process
 * under a mutex. They use UnheldFolders when no scope is active or the thread's file identity is
 * switched. CurrentFileSystem gives the PosixFileSystem singleton unless a
 * ScopedFileSystemOverride has installed another.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "platform/access_acl.h"
#include "platform/folder_listing.h"
#include "platform/folder_passage.h"
#include "platform/held_folders.h"
#include "platform/path_walk.h"
#include "platform/shared_file_open.h"
#include "platform/user_identity.h"
#include "platform/utf16.h"
#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

// Gives the part after the last '/', or the whole path when there is none: "/a/b" gives "b", and
// "/" gives "".
std::string LastName(const std::string& posix_path) {
  size_t cut = posix_path.rfind('/');
  return cut == std::string::npos ? posix_path : posix_path.substr(cut + 1);
}

// "/a/b" gives "/a", "/a" gives "/", and a bare "b" gives ".".
std::string FolderOf(const std::string& posix_path) {
  size_t cut = posix_path.rfind('/');
  if (cut == std::string::npos) return ".";
  return cut == 0 ? "/" : posix_path.substr(0, cut);
}

// Falls back to EIO when errno is 0, so a failed call never returns 0, which would read as
// success.
int Errno() { return errno ? errno : EIO; }

// File systems whose folders have 2 links plus one per sub-folder (ext2 to ext4, XFS, tmpfs,
// F2FS). Others (btrfs, overlays, network and FUSE file systems) keep other counts.
bool CountsSubfoldersInLinks(decltype(statfs::f_type) type) {
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53UL:      // ext2, ext3, ext4
    case 0x58465342UL:  // XFS
    case 0x01021994UL:  // tmpfs
    case 0xF2F52010UL:  // F2FS
      return true;
    default:
      return false;
  }
}

// Each file gets exactly one type attribute. Links are tested first, so a link to a folder is a
// reparse point; whatever is neither link, folder nor regular file counts as a device. Read-only
// comes from the owner's write bit alone. A name starting with '.', such as ".profile", is hidden,
// but "." and ".." are not.
uint32_t AttributesFor(uint32_t mode, const std::string& name) {
  uint32_t attributes = 0;
  if (S_ISLNK(mode))
    attributes |= kAttrReparsePoint;
  else if (S_ISDIR(mode))
    attributes |= kAttrDirectory;
  else if (S_ISREG(mode))
    attributes |= kAttrArchive;
  else
    attributes |= kAttrDevice;
  if (!S_ISLNK(mode) && !(mode & S_IWUSR)) attributes |= kAttrReadOnly;
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= kAttrHidden;
  return attributes;
}

void FillInfo(const struct statx& s, const std::string& name, FileInfo* info) {
  FileInfo out;
  uint32_t mode = s.stx_mode;
  // Only regular files and links report a size; for a link it is the length of its target text.
  // Folders and devices report 0.
  out.size = S_ISREG(mode) || S_ISLNK(mode) ? static_cast<int64_t>(s.stx_size) : 0;
  out.modification_time = s.stx_mtime.tv_sec;
  out.modification_time_ns = s.stx_mtime.tv_nsec;
  out.access_time = s.stx_atime.tv_sec;
  out.has_creation_time = (s.stx_mask & STATX_BTIME) != 0;
  // When the file system gives no birth time, the modification time stands in, and
  // has_creation_time tells the caller so.
  out.creation_time = out.has_creation_time ? s.stx_btime.tv_sec : out.modification_time;
  out.change_time = s.stx_ctime.tv_sec;
  out.attributes = AttributesFor(mode, name);
  // Keeps the permission, setuid, setgid and sticky bits and drops the file type.
  out.mode = mode & 07777;
  out.owner = s.stx_uid;
  out.group = s.stx_gid;
  out.device = makedev(s.stx_dev_major, s.stx_dev_minor);
  out.inode = s.stx_ino;
  out.links = s.stx_nlink;
  *info = out;
}

// Stats path relative to dirfd. With AT_EMPTY_PATH and "", it stats dirfd itself, which is how an
// open file is described. name only feeds the hidden attribute.
int StatAt(int dirfd, const char* path, int flags, const std::string& name, FileInfo* info) {
  struct statx s {};
  if (statx(dirfd, path, flags, STATX_BASIC_STATS | STATX_BTIME, &s) != 0) return Errno();
  FillInfo(s, name, info);
  return 0;
}

// Owns fd_ and closes it on destruction. After Close, fd_ is -1: Stat and Close then report EBADF,
// and the other calls fail in the kernel with EBADF.
class PosixFile : public File {
 public:
  PosixFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  // A file opened through a walk: others_may_pass as its folders were at the open, and its
  // folder (opened_in, at posix_folder), whose way is judged again when asked.
  PosixFile(int fd, std::string name, bool others_may_pass, FolderRef opened_in,
            std::string posix_folder)
      : fd_(fd),
        name_(std::move(name)),
        others_may_pass_(others_may_pass),
        opened_in_(std::move(opened_in)),
        posix_folder_(std::move(posix_folder)) {}
  ~PosixFile() override { Close(); }
  PosixFile(const PosixFile&) = delete;
  PosixFile& operator=(const PosixFile&) = delete;

  // Makes one read call, retried only on EINTR. got may be less than size, and 0 means end of
  // file.
  int Read(void* buffer, size_t size, size_t* got) override {
    for (;;) {
      ssize_t n = read(fd_, buffer, size);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return 0;
      }
      if (errno != EINTR) return Errno();
    }
  }
  // Loops because write may take only part of the buffer. A write that takes 0 bytes is reported
  // as EIO, so the loop cannot spin forever.
  int Write(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = write(fd_, p, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errno();
      if (n == 0) return EIO;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return 0;
  }
  int Seek(int64_t offset) override { return lseek(fd_, offset, SEEK_SET) < 0 ? Errno() : 0; }
  int Truncate(int64_t size) override { return ftruncate(fd_, size) != 0 ? Errno() : 0; }
  int Sync() override { return fsync(fd_) != 0 ? Errno() : 0; }
  int Stat(FileInfo* info) override {
    if (fd_ < 0) return EBADF;
    return StatAt(fd_, "", AT_EMPTY_PATH, name_, info);
  }
  // A non-blocking flock: a conflicting holder makes it fail at once with EWOULDBLOCK, and kUnlock
  // releases the lock.
  int TryLock(FileLock lock) override {
    const int operation = lock == FileLock::kShared ? LOCK_SH : lock == FileLock::kExclusive ? LOCK_EX : LOCK_UN;
    for (;;) {
      if (flock(fd_, operation | LOCK_NB) == 0) return 0;
      if (errno != EINTR) return Errno();
    }
  }
  int Close() override {
    if (fd_ < 0) return EBADF;
    // EINTR from close counts as success. fd_ becomes -1 in every case, so a second Close reports
    // EBADF rather than closing the same number again.
    int result = close(fd_) != 0 && errno != EINTR ? Errno() : 0;
    fd_ = -1;
    return result;
  }
  // True only for a file opened through a walk whose folders let everyone through at the open and
  // still do now; the folder's way is checked again on each call. A file opened any other way has
  // others_may_pass_ false.
  bool OthersMayPass() const override {
    return others_may_pass_ && opened_in_ && WayLetsEveryoneThroughNow(*opened_in_, posix_folder_);
  }
  bool HasExtendedAcl() override { return fd_ < 0 || HasExtendedAccessAcl(fd_); }

 private:
  int fd_;
  std::string name_;
  bool others_may_pass_ = false;
  FolderRef opened_in_;
  std::string posix_folder_;
};

// The error argument is evaluated before close runs, so an Errno() passed in keeps the code of the
// call that failed.
int CloseKeeping(int fd, int error) {
  close(fd);
  return error;
}

// Copies a regular file to a new name beside to, then renames it into place.
int CopyAcross(const std::string& from, const std::string& to, bool replace) {
  // O_NOFOLLOW refuses a link at from, and O_NONBLOCK keeps the open of a FIFO from waiting for a
  // writer. Anything that is not a regular file is then refused with EXDEV, the error the rename
  // itself gave.
  int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Errno();
  struct stat st {};
  if (fstat(in, &st) != 0) return CloseKeeping(in, Errno());
  if (!S_ISREG(st.st_mode)) return CloseKeeping(in, EXDEV);
  // The temporary file sits in to's folder, so the final renameat2 stays on one file system and
  // puts the copy in place in one step.
  std::string tmp = FolderOf(to) + "/.zarnXXXXXX";
  int out = mkostemp(tmp.data(), O_CLOEXEC);
  if (out < 0) return CloseKeeping(in, Errno());
  int error = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Errno();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? Errno() : EIO;
        break;
      }
      done += w;
    }
    if (error) break;
  }
  close(in);
  if (!error) {
    if (fchown(out, st.st_uid, st.st_gid) != 0) {
      // Only root may give the copy its original owner; otherwise it keeps ours.
    }
    // fchmod comes after fchown, because a change of owner may clear the setuid and setgid bits
    // that are copied here.
    if (fchmod(out, st.st_mode & 07777) != 0) error = Errno();
  }
  if (!error) {
    // The copy keeps the source's access and modification times. fsync makes its data durable
    // before the rename makes it visible under to.
    timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(out, times) != 0 || fsync(out) != 0) error = Errno();
  }
  if (close(out) != 0 && !error && errno != EINTR) error = Errno();
  if (!error) {
    // Without replace, RENAME_NOREPLACE fails with EEXIST when to has appeared in the meantime,
    // and the temporary file is then removed.
    int flags = replace ? 0 : RENAME_NOREPLACE;
    if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, to.c_str(), static_cast<unsigned>(flags)) != 0)
      error = Errno();
  }
  if (error) {
    unlink(tmp.c_str());
    return error;
  }
  // The copy is in place; a source that cannot be deleted is reported, the copy stays.
  return unlink(from.c_str()) != 0 ? Errno() : 0;
}

// Lists the folder open as fd (taken over: closed here), every name in its Windows form.
int ListOpenFolder(int fd, std::vector<DirEntry>* entries) {
  // Entries are built in a local vector and stored only on success, so a failed listing leaves the
  // caller's vector as it was.
  std::vector<DirEntry> out;
  const int error = ListFolderEntries(fd, [&out](const ListedEntry& entry) {
    out.push_back(DirEntry{ToWindowsName(entry.name), entry.kind});
    return true;
  });
  if (error) return error;
  *entries = std::move(out);
  return 0;
}

// The held folders of the scope in force, for a thread that works as the process itself.
class ActiveHeldFolders {
 public:
  // A thread with a switched file identity gets null, so WithHeldFolders sends it through
  // UnheldFolders.
  std::shared_ptr<HeldFolders> Get() const {
    if (FileIdentitySwitched()) return nullptr;
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  // Installs held and returns what was in force; HeldFolderScope keeps that and puts it back.
  // Scopes therefore nest only when they end in reverse order of creation.
  std::shared_ptr<HeldFolders> Exchange(std::shared_ptr<HeldFolders> held) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::swap(held, held_);
    return held;
  }

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<HeldFolders> held_;
};

// Created on first use and never destroyed, so it stays usable from destructors that run during
// process exit.
ActiveHeldFolders& Active() {
  static ActiveHeldFolders* active = new ActiveHeldFolders;
  return *active;
}

// The held folders in force, or none held at all (each call walks afresh).
template <typename Call>
int WithHeldFolders(Call call) {
  // Holding a shared_ptr copy keeps the HeldFolders alive for the whole call, even if its scope
  // ends on another thread meanwhile.
  const std::shared_ptr<HeldFolders> held = Active().Get();
  return call(held ? *held : UnheldFolders());
}

class PosixFileSystemImpl : public FileSystem {
 public:
  // There are three ways to open. A walk from root allows only an existing file, read access, no
  // append and kAnyone; anything else is EINVAL. Any other owner rule goes through
  // OpenSharedFile's checks. Everything else is a plain open.
  int Open(const std::string& path, const OpenOptions& options, std::unique_ptr<File>* file) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    if (options.walk_from_root) {
      if (options.access != FileAccess::kRead || options.disposition != FileDisposition::kOpenExisting ||
          options.append || options.owner != FileOwner::kAnyone) {
        return EINVAL;
      }
      int fd = -1;
      bool others_may_pass = false;
      FolderRef opened_in;
      if (int error = WithHeldFolders([&](HeldFolders& held) {
            return held.OpenFile(*p, &fd, &others_may_pass, &opened_in);
          })) {
        return error;
      }
      // The folder is kept for OthersMayPass to check again later: "/a/b" gives "/a", and "/b"
      // gives "/".
      const size_t slash = p->rfind('/');
      *file = std::make_unique<PosixFile>(fd, LastName(*p), others_may_pass, std::move(opened_in),
                                          slash == 0 ? std::string("/") : p->substr(0, slash));
      return 0;
    }
    if (options.owner != FileOwner::kAnyone) {
      int access = options.access == FileAccess::kRead    ? O_RDONLY
                   : options.access == FileAccess::kWrite ? O_WRONLY
                                                          : O_RDWR;
      if (options.append) access |= O_APPEND;
      int fd = -1;
      if (int error = OpenSharedFile(*p, access, options.disposition, options.create_mode, options.owner, &fd))
        return error;
      *file = std::make_unique<PosixFile>(fd, LastName(*p));
      return 0;
    }
    if (options.regular_only) {
      // Devices are never opened, not even briefly: opening one can have effects of its own.
      struct stat st {};
      // With no_follow the link itself is examined and let through here; O_NOFOLLOW then makes the
      // open fail on it. The fstat after the open decides on whatever is found there by then.
      int r = options.no_follow ? lstat(p->c_str(), &st) : stat(p->c_str(), &st);
      if (r == 0 && S_ISDIR(st.st_mode)) return EISDIR;
      if (r == 0 && !S_ISREG(st.st_mode) && !(options.no_follow && S_ISLNK(st.st_mode))) return ENXIO;
    }
    // O_NONBLOCK keeps the open of a FIFO or device from waiting. It is cleared again below once
    // the file turns out to be regular.
    int flags = O_NONBLOCK | O_CLOEXEC;
    flags |= options.access == FileAccess::kRead    ? O_RDONLY
             : options.access == FileAccess::kWrite ? O_WRONLY
                                                    : O_RDWR;
    if (options.append) flags |= O_APPEND;
    if (options.no_follow) flags |= O_NOFOLLOW;
    int fd = -1;
    bool created = false;
    // For kOpenAlways and kCreateAlways, an exclusive create comes first, so created is known for
    // certain. An existing file is opened instead. If it vanishes between the two opens (ENOENT),
    // the loop tries again. After 8 such races, the ENOENT is returned.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
      switch (options.disposition) {
        case FileDisposition::kOpenExisting:
          fd = open(p->c_str(), flags);
          break;
        case FileDisposition::kCreateNew:
          fd = open(p->c_str(), flags | O_CREAT | O_EXCL, options.create_mode);
          created = fd >= 0;
          break;
        case FileDisposition::kCreateAlways:
        case FileDisposition::kOpenAlways: {
          fd = open(p->c_str(), flags | O_CREAT | O_EXCL, options.create_mode);
          if (fd >= 0) {
            created = true;
            break;
          }
          if (errno != EEXIST) break;
          // kCreateAlways empties an existing file, while kOpenAlways keeps its contents.
          int trunc = options.disposition == FileDisposition::kCreateAlways ? O_TRUNC : 0;
          fd = open(p->c_str(), flags | trunc);
          if (fd < 0 && errno == ENOENT) continue;  // deleted in between: create it after all
          break;
        }
      }
      if (fd < 0) break;
    }
    if (fd < 0) return Errno();
    struct stat st {};
    if (fstat(fd, &st) != 0) return CloseKeeping(fd, Errno());
    // The fstat of the open descriptor is what counts: under regular_only, anything else opened is
    // closed and reported as EISDIR for a folder or ENXIO otherwise.
    if (options.regular_only && !S_ISREG(st.st_mode)) return CloseKeeping(fd, S_ISDIR(st.st_mode) ? EISDIR : ENXIO);
    // Only a file this call created gets create_mode set exactly, whatever the umask; an existing
    // file keeps its mode.
    if (created && fchmod(fd, options.create_mode & 07777) != 0) return CloseKeeping(fd, Errno());
    if (S_ISREG(st.st_mode)) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    *file = std::make_unique<PosixFile>(fd, LastName(*p));
    return 0;
  }

  int Stat(const std::string& path, bool follow_links, FileInfo* info) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    // Without follow_links, a link is described itself, as a reparse point, rather than its
    // target.
    return StatAt(AT_FDCWD, p->c_str(), follow_links ? 0 : AT_SYMLINK_NOFOLLOW, LastName(*p), info);
  }

  int ListFolder(const std::string& path, std::vector<DirEntry>* entries) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    // Links in the path are followed here, unlike in the walked listing; ListOpenFolder closes fd.
    int fd = open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Errno();
    return ListOpenFolder(fd, entries);
  }

  int StatWalked(const std::string& path, FileInfo* info) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    struct statx s {};
    if (int error = WithHeldFolders([&](HeldFolders& held) {
          return held.StatEntry(*p, STATX_BASIC_STATS | STATX_BTIME, &s);
        })) {
      return error;
    }
    // LastName("/") is empty, so the root is given the name "/" explicitly.
    FillInfo(s, *p == "/" ? std::string("/") : LastName(*p), info);
    return 0;
  }

  int ListFolderWalked(const std::string& path, std::vector<DirEntry>* entries) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    int fd = -1;
    if (int error = WithHeldFolders([&](HeldFolders& held) { return held.OpenListing(*p, &fd); })) {
      return error;
    }
    return ListOpenFolder(fd, entries);
  }

  // A name gets true only when it is certainly a folder without sub-folders. That needs a file
  // system that counts sub-folders in links, the same device as the parent, and exactly 2 links.
  // Anything else gets false, meaning "may hold folders". That covers unknown file systems, mount
  // points, missing names and names that cannot be mapped. For example, a folder holding
  // sub-folders a and b has 4 links and gets false.
  std::vector<bool> HoldNoFolders(const std::string& folder, const std::vector<std::string>& names) override {
    std::vector<bool> none(names.size(), false);
    std::optional<std::string> p = ToPosixPath(folder);
    if (!p) return none;
    int fd = open(p->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return none;
    struct statfs fs_info {};
    struct stat parent {};
    if (fstatfs(fd, &fs_info) == 0 && fstat(fd, &parent) == 0 && CountsSubfoldersInLinks(fs_info.f_type)) {
      for (size_t i = 0; i < names.size(); ++i) {
        const std::optional<std::string> name = ToPosixName(names[i]);
        struct stat st {};
        // A folder's own entry and its "." make 2 links; each sub-folder's ".." adds one.
        none[i] = name && fstatat(fd, name->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode) && st.st_dev == parent.st_dev && st.st_nlink == 2;
      }
    }
    close(fd);
    return none;
  }

  int Rename(const std::string& from, const std::string& to, bool replace) override {
    std::optional<std::string> f = ToPosixPath(from), t = ToPosixPath(to);
    if (!f || !t) return EINVAL;
    unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    // renameat2 is tried first. A refusal on another file system (EINVAL without replace) leads to
    // the link fallback. A move across devices (EXDEV) leads to CopyAcross.
    if (renameat2(AT_FDCWD, f->c_str(), AT_FDCWD, t->c_str(), flags) == 0) return 0;
    int error = Errno();
    struct stat st {};
    if (error == EINVAL && !replace && lstat(f->c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      // A file system without RENAME_NOREPLACE: a hard link fails when the target exists.
      if (link(f->c_str(), t->c_str()) == 0) return unlink(f->c_str()) != 0 ? Errno() : 0;
      error = Errno();
    }
    // Only EXDEV goes on to copying, and CopyAcross handles regular files only; folders get EXDEV
    // back.
    if (error != EXDEV) return error;
    return CopyAcross(*f, *t, replace);
  }

  int SetTimes(const std::string& path, const FileTimes& times, bool follow_links) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    // UTIME_OMIT leaves a time untouched, so only the times given are set, to whole seconds.
    timespec ts[2] = {{0, UTIME_OMIT}, {0, UTIME_OMIT}};
    if (times.access_time) ts[0] = {static_cast<time_t>(*times.access_time), 0};
    if (times.modification_time) ts[1] = {static_cast<time_t>(*times.modification_time), 0};
    return utimensat(AT_FDCWD, p->c_str(), ts, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0 ? Errno() : 0;
  }

  int SetOwner(const std::string& path, int64_t owner, int64_t group) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    // A negative owner or group becomes -1, which lchown takes as "leave unchanged". lchown
    // changes a link itself, never its target.
    uid_t u = owner < 0 ? static_cast<uid_t>(-1) : static_cast<uid_t>(owner);
    gid_t g = group < 0 ? static_cast<gid_t>(-1) : static_cast<gid_t>(group);
    return lchown(p->c_str(), u, g) != 0 ? Errno() : 0;
  }

  int SetMode(const std::string& path, uint32_t mode) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    // With AT_SYMLINK_NOFOLLOW, fchmodat never changes the target of a link.
    return fchmodat(AT_FDCWD, p->c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0 ? Errno() : 0;
  }

  int Delete(const std::string& path) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    return unlink(p->c_str()) != 0 ? Errno() : 0;  // EISDIR for a folder
  }

  int RemoveFolder(const std::string& path) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    return rmdir(p->c_str()) != 0 ? Errno() : 0;
  }

  int CreateFolder(const std::string& path, uint32_t mode) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    return MakeFolder(*p, mode);
  }

  int CreateFolders(const std::string& path, uint32_t mode) override {
    std::optional<std::string> p = ToPosixPath(path);
    if (!p) return EINVAL;
    struct stat st {};
    // An existing path gives 0 if it is a folder and ENOTDIR otherwise. For "/a/b/c", the loop
    // then tries "/a", "/a/b" and "/a/b/c", making each missing one with mode. EEXIST from a
    // concurrent creator is accepted. stat follows links, so a link to a folder counts as a
    // folder.
    if (stat(p->c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    size_t pos = 1;
    for (;;) {
      size_t end = p->find('/', pos);
      std::string prefix = p->substr(0, end);
      if (stat(prefix.c_str(), &st) != 0) {
        int error = MakeFolder(prefix, mode);
        if (error && error != EEXIST) return error;
      } else if (!S_ISDIR(st.st_mode)) {
        return ENOTDIR;
      }
      if (end == std::string::npos) return 0;
      pos = end + 1;
    }
  }

  int CreateTempFile(const std::string& folder, std::string* path) override {
    std::optional<std::string> p = ToPosixPath(folder);
    if (!p) return EINVAL;
    // For "/" the template becomes "/zarnXXXXXX.tmp", not "//...". mkostemps replaces the six X
    // before the 4-character ".tmp" and creates the file exclusively, mode 0600. The empty file
    // stays in place, and only its Windows path is returned.
    std::string name = (*p == "/" ? std::string() : *p) + "/zarnXXXXXX.tmp";
    int fd = mkostemps(name.data(), 4, O_CLOEXEC);
    if (fd < 0) return Errno();
    close(fd);
    std::optional<std::string> windows = ToWindowsPath(name);
    if (!windows) {
      unlink(name.c_str());
      return EINVAL;
    }
    *path = *windows;
    return 0;
  }

  int Space(const std::string& folder, SpaceInfo* info) override {
    std::optional<std::string> p = ToPosixPath(folder);
    if (!p) return EINVAL;
    struct statvfs st {};
    if (statvfs(p->c_str(), &st) != 0) return Errno();
    // available counts the blocks free to unprivileged users. Both values are blocks times
    // fragment size; for example, 1000 blocks of 4096 bytes give 4096000.
    info->available = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
    info->capacity = static_cast<int64_t>(st.f_blocks) * static_cast<int64_t>(st.f_frsize);
    return 0;
  }

 private:
  static int MakeFolder(const std::string& p, uint32_t mode) {
    // The folder is made as 0700, so until the fchmod only its owner can use it, whatever mode was
    // asked for. O_NOFOLLOW keeps a link put in its place from being followed.
    if (mkdir(p.c_str(), 0700) != 0) return Errno();
    // Set the requested bits exactly, whatever the umask, on the folder just made.
    int fd = open(p.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errno();
    int error = fchmod(fd, mode & 07777) != 0 ? Errno() : 0;
    close(fd);
    return error;
  }
};

// Null means the POSIX implementation. Release on store and acquire on load make a fully built
// override visible to the threads that read it.
std::atomic<FileSystem*> g_override{nullptr};

}  // namespace

FileSystem& PosixFileSystem() {
  // Never destroyed, so it stays usable during process exit.
  static PosixFileSystemImpl* fs = new PosixFileSystemImpl;
  return *fs;
}

FileSystem& CurrentFileSystem() {
  FileSystem* fs = g_override.load(std::memory_order_acquire);
  return fs ? *fs : PosixFileSystem();
}

// Each override remembers the one before it, and its destructor puts that back. Overrides
// therefore nest only when they end in reverse order.
ScopedFileSystemOverride::ScopedFileSystemOverride(FileSystem& fs)
    : previous_(g_override.exchange(&fs, std::memory_order_acq_rel)) {}
ScopedFileSystemOverride::~ScopedFileSystemOverride() {
  g_override.store(previous_, std::memory_order_release);
}

// Makes a new, empty HeldFolders the one in force for every thread of the process; the destructor
// reinstates the previous one.
HeldFolderScope::HeldFolderScope()
    : held_(std::make_shared<HeldFolders>()), previous_(Active().Exchange(held_)) {}

HeldFolderScope::~HeldFolderScope() { Active().Exchange(std::move(previous_)); }

// Resolves links in the folder part only, keeping the last name as written, so a link there is not
// followed. If "/a" is a link to "/b", "/a/c" gives "/b/c". An unmappable path gives "". A path
// with no folder part, or whose folder cannot be resolved, comes back unchanged. A resolved "/"
// avoids "//c".
std::string ResolvedFolderPosixPath(const std::string& path) {
  std::optional<std::string> p = ToPosixPath(path);
  if (!p) return std::string();
  const size_t cut = p->rfind('/');
  if (cut == std::string::npos || cut == 0) return *p;
  char* folder = realpath(p->substr(0, cut).c_str(), nullptr);
  if (!folder) return *p;
  std::string resolved = folder;
  free(folder);
  return (resolved == "/" ? std::string() : resolved) + p->substr(cut);
}

std::string PrintableName(const std::string& name) { return EscapeUnprintable(name, true); }

// Tries TEMP, then TMPDIR, then "/tmp". A value with ':' as its second character is taken as
// Windows-form and returned unchanged. Otherwise the value is made absolute against the working
// directory and normalised, and trailing slashes are cut: "/tmp//x/../" gives "/tmp". The result
// is "" when making it absolute or converting it fails.
std::string ProcessTempFolder() {
  const char* value = std::getenv("TEMP");
  if (!value || !*value) value = std::getenv("TMPDIR");
  const std::string text = value && *value ? value : "/tmp";
  if (text.size() >= 2 && text[1] == ':') return text;  // already Windows-form
  std::filesystem::path posix = std::filesystem::path(text).lexically_normal();
  if (!posix.is_absolute()) {
    std::error_code error;
    posix = std::filesystem::absolute(posix, error);
    if (error) return std::string();
  }
  std::string normal = posix.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return ToWindowsPath(normal).value_or(std::string());
}

}  // namespace zarn::platform
