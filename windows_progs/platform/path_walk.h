// Reaching what a path names without following a symbolic link that a user could have placed.
//
// Root programs open files and folders at paths that users chose (the backup selection). The
// kernel resolving such a path follows every link on it: a user who exchanges a folder of their
// own with a link to a folder only root may read, at the moment root opens a file below it, has
// root read the other file instead. So the walk starts at "/" and opens one folder at a time
// relative to the one before, never through a link (O_NOFOLLOW | O_DIRECTORY). A link met on
// the way is followed only when it belongs to root or this process's user and lies in a folder
// that nobody else may write (owned by one of them, no write permission for group or others):
// only they could have placed or changed it (the system's own, such as /home -> /srv/home). Any
// other link ends the walk with ELOOP, as do more than 40 links on one walk. A name that turns
// from link to folder while it is opened (someone exchanging the two) is looked at again a few
// times, then counts as a link. The last name of a file is never followed.
//
// The walk also tells, when asked, whether every folder it went through lets every account
// through (folder_passage.h: search permission for owner, group and others alike, no ACL
// beyond the bits): whether any account at all could reach what lies below.
//
// A walk that needs neither that nor folders made first is tried with one openat2 call with
// RESOLVE_NO_SYMLINKS: the same folder when no link stands on the path, at a fraction of the
// cost of opening each folder in turn. A path with any link on it, or a kernel without openat2
// (before Linux 5.6), takes the walk described above.
//
// Paths are absolute POSIX paths; a relative path or one holding a NUL gives EINVAL. Calls
// return 0 or an errno value (ENOENT, ENOTDIR, EACCES, ELOOP, ...). The kernel checks each step
// for the calling thread's file-system identity. Any thread.
#pragma once

#include <functional>
#include <string>

namespace zarn::platform {

// A folder reached by a walk, open as a path descriptor (good for the *at calls, fstat and
// opening "." to list it; no read permission needed). Not copyable; closes it on destruction.
class WalkedFolder {
 public:
  WalkedFolder() = default;
  ~WalkedFolder();
  WalkedFolder(WalkedFolder&& other) noexcept;
  WalkedFolder& operator=(WalkedFolder&& other) noexcept;
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;

  int fd() const { return fd_; }  // -1 when none
  // Every folder the walk went through, this one included, lets every account through (false
  // unless the walk was asked to tell: WalkOptions::tell_passage).
  bool others_may_pass() const { return others_may_pass_; }
  // Gives the descriptor away (the caller closes it).
  int Release();

 private:
  friend class FolderWalk;
  int fd_ = -1;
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

}  // namespace zarn::platform
