// Reaching what a path names without following a symbolic link that a user could have placed.
//
// Root programs open files and folders at paths that users chose (the backup selection). The
// kernel resolving such a path follows every link on it: a user who exchanges a folder of their
// own with a link to a folder only root may read, at the moment root opens a file below it, has
// root read the other file instead. So the walk starts at "/" (or at a folder already reached
// that way, held_folders.h) and opens one folder at a time relative to the one before, never
// through a link (O_NOFOLLOW | O_DIRECTORY). A link met on the way is followed only when it
// belongs to root or this process's user and lies in a folder that nobody else may write (owned
// by one of them, no write permission for group or others): only they could have placed or
// changed it (the system's own, such as /home -> /srv/home). Any other link ends the walk with
// ELOOP, as do more than 40 links on one walk. A name that turns from link to folder while it is
// opened (someone exchanging the two) is looked at again a few times, then counts as a link. The
// last name of a file is never followed.
//
// Going one folder at a time, the walk reaches folders at any depth: a path longer than the
// kernel's PATH_MAX (4,096 bytes) is walked like any other, each name under 256 bytes.
//
// The walk also tells, when asked, whether every folder it went through lets every account
// through (folder_passage.h: search permission for owner, group and others alike, no ACL
// beyond the bits): whether any account at all could reach what lies below. Each folder it
// reaches keeps the way it came by, so that a folder held for later calls (held_folders.h) can
// have the folders on that way judged again as they are then (folder_passage.h, JudgeWayNow).
//
// A walk that needs neither that nor folders made first is tried with one openat2 call with
// RESOLVE_NO_SYMLINKS: the same folder when no link stands on the path, at a fraction of the
// cost of opening each folder in turn. A path with any link on it, one too long for a single
// call, or a kernel without openat2 (before Linux 5.6), takes the walk described above.
//
// Paths are absolute POSIX paths; a relative path or one holding a NUL gives EINVAL. Calls
// return 0 or an errno value (ENOENT, ENOTDIR, EACCES, ELOOP, ...). The kernel checks each step
// for the calling thread's file-system identity. Any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::platform {

// A folder reached by a walk, open as a path descriptor (good for the *at calls, fstat and
// opening "." to list it; no read permission needed), closed when the last reference goes.
// Shared by whoever holds it (held_folders.h); nobody changes it once reached, but for what a
// judge of passage remembers of it (Memo).
class ReachedFolder;
using FolderRef = std::shared_ptr<const ReachedFolder>;

class ReachedFolder {
 public:
  // How the walk came into this folder.
  enum class From {
    kUnknown,  // by one openat2 call (ReachWithoutLinks): the folders on the way are not known
    kRoot,     // it is the "/" the walk began at
    kName,     // by opening `name` in `above`
    kLink,     // it is "/", to which an absolute link in `above` led (one nobody but root placed)
  };
  struct Way {
    From from = From::kUnknown;
    // The folder it came from. Held by the folder itself (pinned) only where no path names
    // that folder, so that nothing else would keep it: the "/" a walk begins or a link leads
    // back to, and the folders on a link's way (and only for a walk whose folders are held,
    // WalkNames). Others are held by whoever holds folders by their paths (held_folders.h);
    // once let go there, the way can no longer be told.
    std::weak_ptr<const ReachedFolder> above;
    FolderRef pinned;
    std::string name;
  };
  // What a judge of passage found of this folder, each as the status-change time (ctime, in
  // nanoseconds) it held at; kNever when nothing is known. Any thread.
  struct Memo {
    static constexpr int64_t kNever = INT64_MIN;
    // It had no access ACL beyond its permission bits.
    mutable std::atomic<int64_t> no_acl_at{kNever};
    // It stood under its name in the folder it came from, at this ctime of that folder.
    mutable std::atomic<int64_t> placed_at{kNever};
  };

  // fd's device and inode numbers, as fstat gave them.
  ReachedFolder(int fd, uint64_t device, uint64_t inode, Way way)
      : fd_(fd), device_(device), inode_(inode), way_(std::move(way)) {}
  ~ReachedFolder();
  ReachedFolder(const ReachedFolder&) = delete;
  ReachedFolder& operator=(const ReachedFolder&) = delete;

  int fd() const { return fd_; }
  uint64_t device() const { return device_; }
  uint64_t inode() const { return inode_; }
  const Way& way() const { return way_; }
  const Memo& memo() const { return memo_; }

 private:
  int fd_;
  uint64_t device_;
  uint64_t inode_;
  Way way_;
  Memo memo_;
};

// One folder, reached the same way: the same device and inode, come from the same folder by the
// same name (every "/" a walk begins at counts as one; folders no path names, compared alike).
// A walk may go on from a held folder in place of the one it just opened when the two are the
// same (held_folders.h): the ways of the folders held below it stay whole.
bool SameWay(const ReachedFolder& a, const ReachedFolder& b);

// A folder reached by a walk, for one owner. Not copyable.
class WalkedFolder {
 public:
  WalkedFolder() = default;
  WalkedFolder(FolderRef folder, bool others_may_pass)
      : folder_(std::move(folder)), others_may_pass_(others_may_pass) {}
  WalkedFolder(WalkedFolder&&) noexcept = default;
  WalkedFolder& operator=(WalkedFolder&&) noexcept = default;
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;

  int fd() const { return folder_ ? folder_->fd() : -1; }  // -1 when none
  // Every folder the walk went through, this one included, let every account through as the
  // walk went (false unless the walk was asked to tell: WalkOptions::tell_passage).
  bool others_may_pass() const { return folder_ && others_may_pass_; }
  // A descriptor of the folder of the caller's own (the caller closes it); -1 when none.
  int Release();

 private:
  FolderRef folder_;
  bool others_may_pass_ = false;
};

// Makes the missing folder name below the folder open as parent: 0 when made (or when
// something came meanwhile, EEXIST), else an errno value.
using MakeMissingFolder = std::function<int(int parent, const std::string& name)>;

struct WalkOptions {
  // A missing folder on the way is made by this, then entered.
  MakeMissingFolder make_missing;
  // Tell whether every folder on the way lets every account through.
  bool tell_passage = false;
};

// Reaches the folder posix_folder as described above.
int WalkToFolder(const std::string& posix_folder, WalkedFolder* out,
                 const WalkOptions& options = {});

// Reaches the folder holding the last name of posix_path, and gives that name. EINVAL for "/"
// and for a last name "." or "..".
int WalkToParent(const std::string& posix_path, WalkedFolder* folder, std::string* name,
                 const WalkOptions& options = {});

// Opens the folder posix_folder, reached as above, for listing (read, close on exec).
int OpenWalkedFolder(const std::string& posix_folder, int* fd);

// Opens the regular file at posix_path, reached as above, for reading (close on exec, never
// blocking). A link as its last name gives ELOOP, a folder EISDIR, anything else that is no
// regular file ENXIO: nothing else is ever opened, not even briefly. others_may_pass, when
// given, tells whether every folder on the way lets every account through.
int OpenWalkedFile(const std::string& posix_path, int* fd, bool* others_may_pass = nullptr);

// The pieces the calls above and HeldFolders (held_folders.h) are made of.

// True for an absolute path without a NUL.
bool IsWalkablePath(const std::string& posix);
// The names of an absolute path, empty ones left out ("/a//b/" gives a, b).
std::vector<std::string> PathNames(const std::string& posix);

// Called each time the walk stands in the folder that the first count names lead to. Gives the
// folder the walk goes on from: folder, or one held since that is the same (SameWay).
using PrefixReached = std::function<FolderRef(size_t count, const FolderRef& folder)>;

// Walks names[first, end) as described above, from the folder from, which the first `first`
// names lead to (null: from "/", with first 0). With tell_passage it judges, as it goes,
// whether each folder it stands in lets every account through, from's on, and tells in
// *open_on_the_way whether all did: meaningful when it began at "/" (a held folder's way is
// judged by JudgeWayNow, folder_passage.h). Every folder reached keeps its way: the folders it
// came from that reached was told of, and from, are for the caller to hold; the others (the
// "/" it began at or a link led to, the folders on a link's way) the folders below them pin.
// reached may be empty: nobody holds anything then, and nothing is pinned (the ways end at the
// walk's end, and a deep path never keeps a descriptor per folder open).
int WalkNames(const FolderRef& from, const std::vector<std::string>& names, size_t first,
              bool tell_passage, const MakeMissingFolder& make_missing,
              const PrefixReached& reached, FolderRef* out, bool* open_on_the_way = nullptr);

// The quick way: posix_folder by one openat2 that refuses every link, its passage unknown. 0,
// ELOOP when only the walk can tell (a link on the way, a path too long for one call, no
// openat2), or the error of the path itself.
int ReachWithoutLinks(const std::string& posix_folder, FolderRef* out);

// Opens the regular file name in folder as OpenWalkedFile does, telling nothing of passage.
int OpenFileIn(const ReachedFolder& folder, const std::string& name, int* fd);

}  // namespace zarn::platform
