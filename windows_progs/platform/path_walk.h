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
// beyond the bits): whether any account at all could reach what lies below.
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

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zarn::platform {

// A folder reached by a walk, open as a path descriptor (good for the *at calls, fstat and
// opening "." to list it; no read permission needed), closed when the last reference goes.
// Shared by whoever holds it (held_folders.h); nobody changes it once reached.
class ReachedFolder {
 public:
  // What a walk asked to tell whether others may pass found (see others_may_pass).
  struct Passage {
    bool above = false;       // every folder above this one lets every account through
    bool self = false;        // this one does too (judged only when above holds)
    int64_t changed_ns = -1;  // when this one last changed as it was judged (-1: unknown)
  };
  ReachedFolder(int fd, const Passage& passage) : fd_(fd), passage_(passage) {}
  ~ReachedFolder();
  ReachedFolder(const ReachedFolder&) = delete;
  ReachedFolder& operator=(const ReachedFolder&) = delete;

  int fd() const { return fd_; }
  // Every folder the walk went through, this one included, lets every account through (false
  // unless the walk was asked to tell).
  bool others_may_pass() const { return passage_.above && passage_.self; }
  const Passage& passage() const { return passage_; }

 private:
  int fd_;
  Passage passage_;
};
using FolderRef = std::shared_ptr<const ReachedFolder>;

// A folder reached by a walk, for one owner. Not copyable.
class WalkedFolder {
 public:
  WalkedFolder() = default;
  explicit WalkedFolder(FolderRef folder) : folder_(std::move(folder)) {}
  WalkedFolder(WalkedFolder&&) noexcept = default;
  WalkedFolder& operator=(WalkedFolder&&) noexcept = default;
  WalkedFolder(const WalkedFolder&) = delete;
  WalkedFolder& operator=(const WalkedFolder&) = delete;

  int fd() const { return folder_ ? folder_->fd() : -1; }  // -1 when none
  // Every folder the walk went through, this one included, lets every account through (false
  // unless the walk was asked to tell: WalkOptions::tell_passage).
  bool others_may_pass() const { return folder_ && folder_->others_may_pass(); }
  // A descriptor of the folder of the caller's own (the caller closes it); -1 when none.
  int Release();

 private:
  FolderRef folder_;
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

// Called each time the walk stands in the folder that the first count names lead to.
using PrefixReached = std::function<void(size_t count, const FolderRef& folder)>;

// Walks names[first, end) as described above, from the folder from, which the first `first`
// names lead to (null: from "/", with first 0). With tell_passage it judges whether each folder
// lets every account through, carrying on from's passage (meaningless when from's was).
// reached may be empty.
int WalkNames(const FolderRef& from, const std::vector<std::string>& names, size_t first,
              bool tell_passage, const MakeMissingFolder& make_missing,
              const PrefixReached& reached, FolderRef* out);

// The quick way: posix_folder by one openat2 that refuses every link, its passage unknown. 0,
// ELOOP when only the walk can tell (a link on the way, a path too long for one call, no
// openat2), or the error of the path itself.
int ReachWithoutLinks(const std::string& posix_folder, FolderRef* out);

// Opens the regular file name in folder as OpenWalkedFile does. others_may_pass, when given:
// folder's folders above let every account through (as its walk, asked to tell, found) and
// folder itself does now.
int OpenFileIn(const ReachedFolder& folder, const std::string& name, int* fd,
               bool* others_may_pass);

}  // namespace zarn::platform
