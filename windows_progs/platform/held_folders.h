// Folders reached once and held while their entries are looked at, opened and listed.
//
// Reaching each file of a selection by its own walk from "/" (path_walk.h) walks every folder
// once per file, and a run reads each file several times (scan, change computation, deletion
// check, preparation). HeldFolders keeps the folders it reaches open, keyed by their POSIX
// path, and serves every later call below one of them from there: a held folder is used
// as it is; a folder below one is reached one name at a time from the nearest held folder above
// it, with the rules of path_walk.h (links only where nobody but root could have placed them, at
// most 40, exchanges looked at again); only a path with no held folder above it is reached from
// "/", by one openat2 call where that is valid. So folders past the kernel's 4,096-byte PATH_MAX
// are reached like any other, and every folder a walk goes through is held for the next call.
//
// A held folder is the folder that stood at its path when it was reached. What is looked at
// through it is what that folder holds now: a folder exchanged for a link afterwards still leads
// only to itself, never through the link. An answer through a held folder that says nothing
// usable is there (an error, or no regular file and no folder under the name) is asked again of
// a walk from "/": a folder replaced or removed since it was reached never makes a file look
// gone. Whether others may pass (OpenFile) is judged at each open for every folder on the way
// as it is then (folder_passage.h, JudgeWayNow): a held folder is looked at again through its
// descriptor, and a way that can no longer be told (a folder on it let go, moved or removed
// since) is walked again from "/", judging each folder as the walk goes.
//
// Bounds: at most `capacity` folders are held (the least recently used goes first), never more
// than a sixteenth of the process's descriptor limit, each with its path, and with them the few
// folders on their ways that no path names (the "/" a walk began at or a link led back to, the
// folders on a link's way: path_walk.h); a folder in use by a call stays open until the call is
// done. Held folders keep their file systems busy (an unmount
// fails meanwhile): hold them for one piece of work, then let them go (destroy, Clear).
//
// The kernel checks every step for the calling thread's file-system identity: use one
// HeldFolders for one identity only. Thread-safe; not copyable. Calls return 0 or an errno
// value, like those of path_walk.h.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/path_walk.h"

namespace zarn::platform {

class HeldFolders {
 public:
  static constexpr size_t kDefaultCapacity = 64;

  // capacity 0 holds nothing: every call walks afresh, as the calls of path_walk.h do.
  explicit HeldFolders(size_t capacity = kDefaultCapacity);
  ~HeldFolders();
  HeldFolders(const HeldFolders&) = delete;
  HeldFolders& operator=(const HeldFolders&) = delete;

  // The folder posix_folder; with tell_passage, one whose way is known (JudgeWayNow can tell).
  int Reach(const std::string& posix_folder, FolderRef* out, bool tell_passage = false);
  // The entry at posix_path itself (a link describes itself), as statx with mask gives it.
  int StatEntry(const std::string& posix_path, unsigned mask, struct statx* out);
  // OpenWalkedFile (path_walk.h) through the held folders; others_may_pass as it is at the open.
  // folder, when given: the folder the file was opened in, whose way can be judged again later
  // (WayLetsEveryoneThroughNow, folder_passage.h).
  int OpenFile(const std::string& posix_path, int* fd, bool* others_may_pass = nullptr,
               FolderRef* folder = nullptr);
  // The folder open for listing (read, close on exec).
  int OpenListing(const std::string& posix_folder, int* fd);

  // Lets go of the folder and of every held folder below it (it was removed or renamed).
  void Forget(const std::string& posix_folder);
  // Lets go of every held folder.
  void Clear();
  // How many folders are held now.
  size_t Count() const;

 private:
  struct Entry {
    std::string path;
    FolderRef folder;
  };

  // Reaches the folder at path (in the form the folders are keyed by). *used_held: the answer
  // came from a folder held before this call. fresh: from "/", whatever is held. tell_passage:
  // walked from "/", or from a held folder whose way is known, never in one call; walked from
  // "/", *walked_open (when given) tells whether every folder let every account through.
  int ReachFolder(std::string_view path, bool tell_passage, bool fresh, FolderRef* out,
                  bool* used_held, bool* walked_open);
  // Holds folder at path; gives the folder held there now (one held before, when the same).
  FolderRef Hold(std::string_view path, const FolderRef& folder);
  void Drop(std::string_view path);

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::list<Entry> entries_;  // the most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views of paths
};

// Holds nothing: every call walks afresh (path_walk.h). For callers without folders of their
// own to hold. Any thread.
HeldFolders& UnheldFolders();

}  // namespace zarn::platform
