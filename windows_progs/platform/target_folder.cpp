/*
 * Opens a destination folder once, by a walk from "/", and keeps its descriptor; every later call
 * then acts through that descriptor with the *at system calls, never by path. When the folder is
 * opened for a non-root user, AsUser wraps each kernel step in that user's file-system identity.
 * MoveFileInto is the main path. For a user it first calls Reserve to make an empty entry as the
 * user. It then gives the source file the owner and group, renames it into place, and falls back
 * to CopyInto (a temporary name, then a rename) across file systems.
 */
#include "platform/target_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <random>
#include <vector>

#include "platform/path_walk.h"
#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

// A created folder takes its parent's bits, but never lets every account write into it (a
// parent such as /tmp does).
constexpr mode_t kInheritedFolderBits = 02775;

// A failure seen with errno still zero is reported as EIO, so a caller never mistakes it for the
// success value 0.
int Errno() { return errno ? errno : EIO; }

// The error argument is evaluated before the call, so an errno read with Errno() is not
// overwritten by close.
int CloseKeeping(int fd, int error) {
  close(fd);
  return error;
}

// A NUL would end the name early: the call would act on the name before it.
bool HasNul(const std::string& text) { return text.find('\0') != std::string::npos; }

// Any entry name must name exactly one entry inside the folder: no empty name, no "." or "..", no
// slash and no NUL.
bool IsSingleName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         !HasNul(name);
}

// The POSIX name of an entry named in Windows form; nullopt when it is no single name.
std::optional<std::string> EntryName(const std::string& windows_name) {
  // A Windows name that has no POSIX form and one that converts to several components are both
  // reported as nullopt, which callers turn into EINVAL.
  std::optional<std::string> name = ToPosixName(windows_name);
  if (!name || !IsSingleName(*name)) return std::nullopt;
  return name;
}

// Creates one folder below parent with the parent's permission bits and, unless it is made for
// a user (who then owns it), the parent's owner and group.
int MakeFolderAt(int parent, const std::string& name, bool for_user) {
  // The parent is examined first because the new folder copies its owner, group and bits.
  struct stat ps {};
  if (fstat(parent, &ps) != 0) return Errno();
  // Made with 0700, so nobody else can use the folder before its owner and bits are set below.
  if (mkdirat(parent, name.c_str(), 0700) != 0) return Errno();
  // O_NOFOLLOW: if the new name was replaced by a link after mkdirat, the open fails instead of
  // going through the link.
  int fd = openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Errno();
  int error = 0;
  // For a user the chown is skipped, since the user made the folder and owns it. An EPERM is
  // tolerated, so an engine without the right to give files away keeps the folder as its own.
  if (!for_user && fchown(fd, ps.st_uid, ps.st_gid) != 0 && errno != EPERM) error = Errno();
  // Set after the owner: a change of owner clears the set-group-id bit.
  if (!error && fchmod(fd, ps.st_mode & kInheritedFolderBits) != 0) error = Errno();
  // Worked bits: a parent of 01777 (such as /tmp) & 02775 gives 0775, while a set-group-id parent
  // of 02770 keeps 02770.
  close(fd);
  return error;
}

}  // namespace

// With no user, step runs with the engine's own identity. Otherwise the identity object exists
// only around the call to step, and a refused switch returns EPERM without running step.
template <typename Step>
int TargetFolder::AsUser(Step step) {
  if (!user_) return step();
  ScopedFileIdentity identity(*user_);
  if (!identity.ok()) return EPERM;
  return step();
}

// Builds the object first so that AsUser can use user_ during the walk; *out is set only on full
// success.
int TargetFolder::Open(const std::string& folder, bool create, std::unique_ptr<TargetFolder>* out,
                       const UserIdentity* as_user) {
  std::optional<std::string> posix = ToPosixPath(folder);
  // Only an absolute path, free of NUL, is accepted; a relative or unconvertible one gives EINVAL.
  if (!posix || posix->empty() || (*posix)[0] != '/' || HasNul(*posix)) return EINVAL;
  std::unique_ptr<TargetFolder> result(new TargetFolder(-1));
  // A uid of 0 is treated as the engine's own use, so no identity switch is made for root.
  if (as_user != nullptr && as_user->uid != 0) result->user_ = *as_user;
  const bool for_user = result->user_.has_value();
  WalkOptions options;
  if (create) {
    // Without create, make_missing stays empty, and the walk then fails on the first missing
    // component.
    options.make_missing = [for_user](int parent, const std::string& name) {
      return MakeFolderAt(parent, name, for_user);
    };
  }
  WalkedFolder walked;
  // The walk and any folder it creates run as the user, so the kernel checks each step with that
  // user's rights.
  int error = result->AsUser([&] { return WalkToFolder(*posix, &walked, options); });
  if (error) return error;
  const int fd = walked.Release();
  // fd_ is set before fstat, so if fstat fails the destructor of result closes the descriptor.
  result->fd_ = fd;
  struct stat st {};
  if (fstat(fd, &st) != 0) return Errno();
  result->owner_ = st.st_uid;
  result->group_ = st.st_gid;
  // 07777 keeps the set-id and sticky bits along with the permission bits.
  result->mode_ = st.st_mode & 07777;
  *out = std::move(result);
  return 0;
}

TargetFolder::~TargetFolder() {
  if (fd_ >= 0) close(fd_);
}

// Describes the entry through fd_ with AT_SYMLINK_NOFOLLOW, so a link is described as itself and
// never followed.
int TargetFolder::StatEntry(const std::string& windows_name, FileInfo* info) {
  const std::optional<std::string> entry = EntryName(windows_name);
  if (!entry) return EINVAL;
  const std::string& name = *entry;
  struct stat st {};
  if (int error = AsUser([&] {
        return fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ? Errno() : 0;
      })) {
    return error;
  }
  FileInfo i;
  // Only a regular file reports a size; folders, links and devices report 0.
  i.size = S_ISREG(st.st_mode) ? st.st_size : 0;
  i.modification_time = st.st_mtim.tv_sec;
  i.access_time = st.st_atim.tv_sec;
  // stat gives no birth time here, so the creation time repeats the modification time.
  i.creation_time = st.st_mtim.tv_sec;
  i.mode = st.st_mode & 07777;
  i.owner = st.st_uid;
  i.group = st.st_gid;
  i.device = st.st_dev;
  i.inode = st.st_ino;
  i.links = st.st_nlink;
  // Exactly one type attribute is chosen: a link becomes a reparse point, a folder a directory, a
  // regular file archive, and anything else a device.
  if (S_ISLNK(st.st_mode)) {
    i.attributes = kAttrReparsePoint;
  } else if (S_ISDIR(st.st_mode)) {
    i.attributes = kAttrDirectory;
  } else if (S_ISREG(st.st_mode)) {
    i.attributes = kAttrArchive;
  } else {
    i.attributes = kAttrDevice;
  }
  // Read-only means the owner write bit is clear; links are never marked read-only.
  if (!S_ISLNK(st.st_mode) && !(st.st_mode & S_IWUSR)) i.attributes |= kAttrReadOnly;
  // A name beginning with a dot is marked hidden; the name is never empty, as EntryName has
  // checked.
  if (name[0] == '.') i.attributes |= kAttrHidden;
  *info = i;
  return 0;
}

// Opens the entry with O_PATH, checks its type on that descriptor, and changes that very inode
// through /proc/self/fd, since fchmod does not work on an O_PATH descriptor.
int TargetFolder::SetEntryMode(const std::string& windows_name, uint32_t mode) {
  const std::optional<std::string> entry = EntryName(windows_name);
  if (!entry) return EINVAL;
  const std::string& name = *entry;
  return AsUser([&] {
    // Opened for neither reading nor writing: only whose file it is decides the change.
    int fd = openat(fd_, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Errno();
    struct stat st {};
    if (fstat(fd, &st) != 0) return CloseKeeping(fd, Errno());
    if (S_ISLNK(st.st_mode)) return CloseKeeping(fd, EOPNOTSUPP);
    if (S_ISDIR(st.st_mode)) return CloseKeeping(fd, EISDIR);
    // Any type that is not a link, a folder or a regular file (a device or FIFO, for example)
    // gives ENXIO.
    if (!S_ISREG(st.st_mode)) return CloseKeeping(fd, ENXIO);
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return CloseKeeping(fd, chmod(self.c_str(), mode & 07777) != 0 ? Errno() : 0);
  });
}

int TargetFolder::DeleteEntry(const std::string& windows_name) {
  const std::optional<std::string> entry = EntryName(windows_name);
  if (!entry) return EINVAL;
  return DeletePosixEntry(*entry);
}

// Checks with fstatat first because unlinkat with flag 0 removes only non-folders; a link is
// unlinked and its target left alone.
int TargetFolder::DeletePosixEntry(const std::string& name) {
  return AsUser([&] {
    struct stat st {};
    if (fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return unlinkat(fd_, name.c_str(), 0) != 0 ? Errno() : 0;
  });
}

// With replace, an existing entry is removed first, and a missing one (ENOENT) is not an error.
int TargetFolder::Reserve(const std::string& name, bool replace, FileInfo* made) {
  if (replace) {
    int error = DeletePosixEntry(name);
    if (error && error != ENOENT) return error;
  }
  return AsUser([&] {
    // O_EXCL with O_NOFOLLOW makes the create fail with EEXIST on any entry still there, a planted
    // link included, instead of opening it.
    int fd = openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Errno();
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      int error = Errno();
      close(fd);
      // An entry whose owner could not be learned is removed again, so Reserve leaves nothing
      // behind on failure.
      unlinkat(fd_, name.c_str(), 0);
      return error;
    }
    close(fd);
    made->owner = st.st_uid;
    made->group = st.st_gid;
    return 0;
  });
}

// The source is opened once and its descriptor is used for the type check, the chown and the
// chmod, so those all act on one inode.
int TargetFolder::MoveFileInto(const std::string& from, const std::string& windows_name,
                               bool replace) {
  const std::optional<std::string> entry = EntryName(windows_name);
  if (!entry) return EINVAL;
  const std::string& name = *entry;
  std::optional<std::string> source = ToPosixPath(from);
  if (!source || HasNul(*source)) return EINVAL;
  // O_NONBLOCK keeps the open from waiting when the source is a FIFO; the S_ISREG check below then
  // refuses it with ENXIO.
  int in = open(source->c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return Errno();
  struct stat st {};
  if (fstat(in, &st) != 0) return CloseKeeping(in, Errno());
  if (!S_ISREG(st.st_mode)) return CloseKeeping(in, ENXIO);

  // For a user the user's own entry decides: made where the user may write, it is then replaced
  // by the file, which takes its owner and group.
  uint32_t owner = owner_;
  // Without a user, the placed file takes the folder's owner and group as recorded by Open.
  uint32_t group = group_;
  if (user_) {
    FileInfo made;
    if (int error = Reserve(name, replace, &made)) return CloseKeeping(in, error);
    owner = made.owner;
    group = made.group;
    // The reserved empty entry now holds the name, so the rename must be allowed to overwrite it.
    replace = true;
  }
  // On any later failure for a user the reserved entry is removed, so an empty file is not left
  // under the name.
  auto fail = [&](int error) {
    if (user_) AsUser([&] { return unlinkat(fd_, name.c_str(), 0); });
    return CloseKeeping(in, error);
  };
  // EPERM is ignored only for the engine's own use; for a user, a failed chown ends the move.
  if (fchown(in, owner, group) != 0 && (user_ || errno != EPERM)) return fail(Errno());
  // A change of owner may clear set-id bits; the permission bits stay as they were.
  if (fchmod(in, st.st_mode & 07777) != 0) return fail(Errno());
  // RENAME_NOREPLACE makes a taken name fail with EEXIST instead of being overwritten.
  unsigned flags = replace ? 0 : RENAME_NOREPLACE;
  if (renameat2(AT_FDCWD, source->c_str(), fd_, name.c_str(), flags) == 0) {
    return CloseKeeping(in, 0);
  }
  int error = Errno();
  // Only a rename across file systems (EXDEV) falls back to copying; any other error ends the
  // move.
  if (error != EXDEV) return fail(error);
  error = AsUser([&] { return CopyInto(in, name, replace); });
  if (error) return fail(error);
  close(in);
  // The source is removed only after the copy has been renamed into place, so a failed copy keeps
  // the source.
  return unlink(source->c_str()) != 0 ? Errno() : 0;
}

// Writes to a fresh temporary name in the target folder and renames only a complete, synced file
// into place, so the name never shows a partial copy.
int TargetFolder::CopyInto(int in, const std::string& name, bool replace) {
  struct stat st {};
  if (fstat(in, &st) != 0) return Errno();
  std::random_device random;
  std::string temp;
  int out = -1;
  // At most 100 random names are tried; only EEXIST retries, and any other error ends at once.
  for (int attempt = 0; attempt < 100 && out < 0; ++attempt) {
    char buffer[32];
    // A random value of 0x1a2b gives ".zarn00001a2b.tmp"; the leading dot marks it hidden.
    std::snprintf(buffer, sizeof buffer, ".zarn%08x.tmp", static_cast<unsigned>(random()));
    temp = buffer;
    out = openat(fd_, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0 && errno != EEXIST) return Errno();
  }
  if (out < 0) return EEXIST;
  int error = 0;
  // Copies in 1 MiB pieces; the inner loop retries short writes and EINTR.
  std::vector<char> buffer(1 << 20);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = Errno();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !error;) {
      ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that moves nothing is turned into EIO, so the loop cannot spin forever.
        error = w < 0 ? Errno() : EIO;
      } else {
        done += w;
      }
    }
    if (error) break;
  }
  // For a user the chown is skipped: the user made the temporary file and owns it.
  if (!error && !user_ && fchown(out, owner_, group_) != 0 && errno != EPERM) error = Errno();
  if (!error && fchmod(out, st.st_mode & 07777) != 0) error = Errno();
  if (!error) {
    timespec times[2] = {st.st_atim, st.st_mtim};
    // Source times are copied, and fsync puts the data on disk before the rename makes it visible.
    if (futimens(out, times) != 0 || fsync(out) != 0) error = Errno();
  }
  // An EINTR from close is not counted as a failure.
  if (close(out) != 0 && !error && errno != EINTR) error = Errno();
  if (!error) {
    unsigned flags = replace ? 0 : RENAME_NOREPLACE;
    if (renameat2(fd_, temp.c_str(), fd_, name.c_str(), flags) != 0) error = Errno();
  }
  // On any failure the temporary file is removed, so only the final name can ever hold the copy.
  if (error) unlinkat(fd_, temp.c_str(), 0);
  return error;
}

}  // namespace zarn::platform
