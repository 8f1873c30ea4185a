// File-system calls for the layers above the platform. Every path is Windows-form
// ("C:\home\alice\a.txt", see windows_path.h); a path that does not map to a POSIX path fails
// with EINVAL. Calls return 0 on success or an errno value (callers log it with LogSysError);
// outputs are written only on success.
//
// FileSystem is the interface; the process uses CurrentFileSystem(), the POSIX implementation
// unless a test installed another. ForwardingFileSystem passes every call on, so a test can
// override one call to inject a failure. All calls may be made from any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zarn::platform {

// Windows attribute bits as the layers above expect them.
enum FileAttribute : uint32_t {
  kAttrReadOnly = 0x1,       // the owner has no write permission
  kAttrHidden = 0x2,         // the name begins with "."
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,       // every regular file
  kAttrDevice = 0x40,        // FIFO, socket or device: never opened for backup
  kAttrReparsePoint = 0x400  // a symbolic link (the link itself, not its target)
};

struct FileInfo {
  int64_t size = 0;                // bytes (0 for folders and devices)
  int64_t modification_time = 0;   // Unix seconds
  int64_t modification_time_ns = 0;  // nanoseconds within that second (0 to 999,999,999)
  int64_t access_time = 0;         // Unix seconds
  int64_t creation_time = 0;       // birth time where the file system records it, else the
  bool has_creation_time = false;  //   modification time (has_creation_time false)
  int64_t change_time = 0;         // Unix seconds of the last change of content or metadata
                                   // (no call sets it back: never before the birth time)
  uint32_t attributes = 0;         // FileAttribute bits
  uint32_t mode = 0;               // POSIX permission bits (07777)
  uint32_t owner = 0;              // user id
  uint32_t group = 0;              // group id
  uint64_t device = 0;             // with inode: the identity of the file
  uint64_t inode = 0;
  uint64_t links = 0;
};

// The room of the file system that holds a folder.
struct SpaceInfo {
  int64_t available = 0;  // bytes a process without root's privilege may still fill
  int64_t capacity = 0;   // bytes of the whole file system
};

// An advisory lock of a whole file across processes, or its release (FileLock::kUnlock).
enum class FileLock { kShared, kExclusive, kUnlock };

// An open file. Not copyable; closed on destruction. One thread at a time.
class File {
 public:
  virtual ~File() = default;
  // Reads up to size bytes at the current position; *got is 0 at end of file.
  virtual int Read(void* buffer, size_t size, size_t* got) = 0;
  // Writes all bytes (short writes and interruptions are retried).
  virtual int Write(const void* data, size_t size) = 0;
  // Moves the position to offset from the start.
  virtual int Seek(int64_t offset) = 0;
  virtual int Truncate(int64_t size) = 0;
  // Flushes the data to the storage device.
  virtual int Sync() = 0;
  virtual int Stat(FileInfo* info) = 0;
  // Takes or releases an advisory lock of the file (flock) without waiting: EWOULDBLOCK while
  // another open file holds one that conflicts. Close releases it too. ENOTSUP where files have
  // no such locks (the default, for test files).
  virtual int TryLock(FileLock lock) {
    (void)lock;
    return ENOTSUP;
  }
  // Closes now and reports a failure of the last write-back; later calls fail with EBADF.
  virtual int Close() = 0;
  // For a file opened with OpenOptions::walk_from_root: whether every folder on its way let
  // every account through at the open and still does when asked, each judged as it was then
  // (folder_passage.h), held or not: asked after the file is read, the narrower of the two, so
  // that a folder closed during a long read counts. False for any other file.
  virtual bool OthersMayPass() const { return false; }
  // Whether the file has an access ACL beyond its permission bits now (access_acl.h; true when
  // that cannot be told). False for files that have no ACLs (the default, for test files).
  virtual bool HasExtendedAcl() { return false; }
};

enum class FileAccess { kRead, kWrite, kReadWrite };
enum class FileDisposition {
  kOpenExisting,  // fail with ENOENT when missing
  kCreateNew,     // fail with EEXIST when present
  kCreateAlways,  // create or truncate
  kOpenAlways,    // create when missing
};

// Who may own a file opened in a folder that other users may write (the shared data and
// configuration folders, where a member may put anything under a free name). Unless kAnyone,
// the file is opened relative to its folder and never through a symbolic link (ELOOP); it must
// be a regular file (ENXIO, a folder EISDIR) with a single link, owned as below (else EPERM).
// So a member can neither point the call at another file nor slip it a file of their own.
enum class FileOwner {
  kAnyone,          // no such check (no_follow and regular_only alone decide)
  kProcess,         // this process's user: files that only root programs write
  kProcessOrGroup,  // that user, or anyone when the file carries its folder's group: files that
                    // any program of the group may create first (the shared log, the databases)
};

struct OpenOptions {
  FileAccess access = FileAccess::kRead;
  FileDisposition disposition = FileDisposition::kOpenExisting;
  bool append = false;            // every write goes to the end
  bool no_follow = false;         // a symbolic link as the last component fails with ELOOP
  bool regular_only = true;       // a FIFO, socket or device fails with ENXIO, a folder EISDIR
  uint32_t create_mode = 0640;    // permission bits of a created file (not narrowed by umask)
  // With an owner check, kCreateAlways removes an entry that fails it and creates the file anew
  // (exclusively): what another user put under the name is replaced, never written through. The
  // other dispositions refuse such an entry.
  FileOwner owner = FileOwner::kAnyone;
  // For paths a user chose, opened by root: the file is reached from "/" one folder at a time,
  // following only links that nobody but root could have placed (path_walk.h; ELOOP otherwise),
  // and its last name is never followed. Only for reading an existing regular file (with the
  // owner check kAnyone; EINVAL for anything else).
  bool walk_from_root = false;
};
// Files are always opened without blocking on FIFOs and closed on exec.

enum class EntryKind { kFile, kFolder, kLink, kOther };

struct DirEntry {
  std::string name;  // a single name in Windows form (ToWindowsName)
  EntryKind kind = EntryKind::kOther;
};

struct FileTimes {
  std::optional<int64_t> access_time;        // Unix seconds; nullopt leaves it as it is
  std::optional<int64_t> modification_time;  // Unix seconds; nullopt leaves it as it is
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  virtual int Open(const std::string& path, const OpenOptions& options, std::unique_ptr<File>* file) = 0;
  // The file's information; with follow_links false a symbolic link describes itself.
  virtual int Stat(const std::string& path, bool follow_links, FileInfo* info) = 0;
  // The entries of a folder except "." and "..", in the folder's order, every name in its
  // Windows form.
  virtual int ListFolder(const std::string& path, std::vector<DirEntry>* entries) = 0;
  // For each sub-folder name of folder: true when that sub-folder certainly holds no folder of
  // its own, told from its metadata alone where the file system counts sub-folders in a folder's
  // link count and the sub-folder is not a mount point. False where it cannot tell (list the
  // sub-folder to know); all false when folder cannot be opened. Cheaper than listing each.
  virtual std::vector<bool> HoldNoFolders(const std::string& folder, const std::vector<std::string>& names) {
    (void)folder;
    return std::vector<bool>(names.size(), false);
  }
  // Stat (of the entry itself, a link describing itself) and ListFolder for paths a user chose,
  // used by root: the path's folders are reached as OpenOptions::walk_from_root says.
  virtual int StatWalked(const std::string& path, FileInfo* info) = 0;
  virtual int ListFolderWalked(const std::string& path, std::vector<DirEntry>* entries) = 0;
  // Renames a file or folder, replacing an existing file at to unless replace is false (then
  // EEXIST). Across file systems a file is copied (contents, permissions, times; the owner when
  // allowed) to a temporary name beside the target, renamed into place, and the source deleted;
  // a folder fails with EXDEV.
  virtual int Rename(const std::string& from, const std::string& to, bool replace) = 0;
  // Sets access and modification times; with follow_links false, those of a link itself.
  virtual int SetTimes(const std::string& path, const FileTimes& times, bool follow_links) = 0;
  // Sets owner and group (-1 keeps one); never follows a symbolic link.
  virtual int SetOwner(const std::string& path, int64_t owner, int64_t group) = 0;
  // Sets the permission bits (07777); never follows a symbolic link (EOPNOTSUPP for a link).
  virtual int SetMode(const std::string& path, uint32_t mode) = 0;
  // Deletes a file or a symbolic link (not its target); EISDIR for a folder.
  virtual int Delete(const std::string& path) = 0;
  // Removes an empty folder.
  virtual int RemoveFolder(const std::string& path) = 0;
  // Creates one folder (EEXIST when something is there).
  virtual int CreateFolder(const std::string& path, uint32_t mode) = 0;
  // Creates the folder and any missing parents; 0 when it already is a folder.
  virtual int CreateFolders(const std::string& path, uint32_t mode) = 0;
  // Creates an empty file with a new name "zarnXXXXXX.tmp" (mode 0600) in folder and gives its
  // Windows-form path.
  virtual int CreateTempFile(const std::string& folder, std::string* path) = 0;
  // The room of the file system that holds folder (the blocks it keeps for root are not counted
  // as available, so a root process that stays within it never takes them).
  virtual int Space(const std::string& folder, SpaceInfo* info) = 0;
};

// Passes every call to another file system.
class ForwardingFileSystem : public FileSystem {
 public:
  explicit ForwardingFileSystem(FileSystem& target) : target_(target) {}
  int Open(const std::string& path, const OpenOptions& options, std::unique_ptr<File>* file) override {
    return target_.Open(path, options, file);
  }
  int Stat(const std::string& path, bool follow_links, FileInfo* info) override {
    return target_.Stat(path, follow_links, info);
  }
  int ListFolder(const std::string& path, std::vector<DirEntry>* entries) override {
    return target_.ListFolder(path, entries);
  }
  int StatWalked(const std::string& path, FileInfo* info) override {
    return target_.StatWalked(path, info);
  }
  int ListFolderWalked(const std::string& path, std::vector<DirEntry>* entries) override {
    return target_.ListFolderWalked(path, entries);
  }
  // HoldNoFolders is not passed on: a wrapper may list other folders than the disk holds, so it
  // cannot tell (the base's answer) unless it says otherwise.
  int Rename(const std::string& from, const std::string& to, bool replace) override {
    return target_.Rename(from, to, replace);
  }
  int SetTimes(const std::string& path, const FileTimes& times, bool follow_links) override {
    return target_.SetTimes(path, times, follow_links);
  }
  int SetOwner(const std::string& path, int64_t owner, int64_t group) override {
    return target_.SetOwner(path, owner, group);
  }
  int SetMode(const std::string& path, uint32_t mode) override { return target_.SetMode(path, mode); }
  int Delete(const std::string& path) override { return target_.Delete(path); }
  int RemoveFolder(const std::string& path) override { return target_.RemoveFolder(path); }
  int CreateFolder(const std::string& path, uint32_t mode) override {
    return target_.CreateFolder(path, mode);
  }
  int CreateFolders(const std::string& path, uint32_t mode) override {
    return target_.CreateFolders(path, mode);
  }
  int CreateTempFile(const std::string& folder, std::string* path) override {
    return target_.CreateTempFile(folder, path);
  }
  int Space(const std::string& folder, SpaceInfo* info) override {
    return target_.Space(folder, info);
  }

 private:
  FileSystem& target_;
};

// The POSIX file system.
FileSystem& PosixFileSystem();
// The file system in force for the process.
FileSystem& CurrentFileSystem();

class HeldFolders;

// For the readers of one backup run (scan, change computation, deletion check, preparation):
// while an object of this class lives, the walked calls of the POSIX file system (StatWalked,
// ListFolderWalked, Open with walk_from_root) hold the folders they reach and look at, open and
// list what lies in them from there (platform/held_folders.h): each folder is walked to once,
// not once per file, and none is ever reached through a link a user placed. Calls of any thread
// share them, except those of a thread that works as another user (ScopedFileIdentity), which
// walk afresh. Whether others may pass (File::OthersMayPass) is still judged at each open, for
// every folder on the way. A bounded number of folders is held; all are let go when the object
// ends. Scopes nest: the one made last is in force until it ends. Made and ended on one thread.
class HeldFolderScope {
 public:
  HeldFolderScope();
  ~HeldFolderScope();
  HeldFolderScope(const HeldFolderScope&) = delete;
  HeldFolderScope& operator=(const HeldFolderScope&) = delete;

 private:
  std::shared_ptr<HeldFolders> held_;
  std::shared_ptr<HeldFolders> previous_;
};

// Installs a file system for the lifetime of this object (tests only).
class ScopedFileSystemOverride {
 public:
  explicit ScopedFileSystemOverride(FileSystem& fs);
  ~ScopedFileSystemOverride();
  ScopedFileSystemOverride(const ScopedFileSystemOverride&) = delete;
  ScopedFileSystemOverride& operator=(const ScopedFileSystemOverride&) = delete;

 private:
  FileSystem* previous_;
};

// The POSIX path of a Windows-form path with the symbolic links of its folder resolved and the
// last name kept as it is: for a library that refuses a link anywhere in a path (SQLite opened
// with SQLITE_OPEN_NOFOLLOW). The plain mapping when the folder cannot be resolved; empty when
// the path has no POSIX form. Any thread.
std::string ResolvedFolderPosixPath(const std::string& path);

// A name as it may appear in a log line: bytes that are not printable UTF-8 as "\xNN".
std::string PrintableName(const std::string& name);

// True for the errors of a path at which nothing is: ENOENT, ENOTDIR (a component is no folder)
// and EINVAL (no path of this computer). Any other error leaves open what is there.
inline bool IsNothingThere(int error) {
  return error == ENOENT || error == ENOTDIR || error == EINVAL;
}

// The process's temporary folder as a Windows-form path: TEMP, else TMPDIR, else "/tmp", made
// absolute against the working folder with "." and ".." resolved (a TEMP already in Windows form
// is given as it is). Empty when it cannot be made absolute or has no Windows form. Any thread.
std::string ProcessTempFolder();

}  // namespace zarn::platform
