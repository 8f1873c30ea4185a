// A folder that the engine writes restored files into, reached without following any symbolic
// link a user could have planted.
//
// Open walks the path from the file-system root one component at a time (path_walk.h): only a
// link that nobody but root could have placed (the system's own, such as /lib -> usr/lib) is
// followed; any other link, anywhere in the chain, fails the walk with ELOOP. Missing folders
// are created when asked, each taking the owner, group and permission bits of the folder it is
// created in (without write permission for every account).
//
// Opened for a user (not root), the folder is reached, created and changed with that user's
// file-system identity (user_identity.h): the kernel checks every step as it would for that
// user (EACCES where the user could not go or write), and what is created belongs to the user
// (with the group the system gives it) instead of the folder's owner.
//
// Every call on an open TargetFolder works relative to the folder itself, never by walking the
// path again, so a link swapped into the chain afterwards changes nothing. Entry names are
// single names in Windows form (windows_path.h), whose POSIX names hold no "/" and are not "."
// or ".." (EINVAL otherwise). A path or name holding a NUL is refused (EINVAL), never cut short
// at it. Calls return 0 or an errno value.
// One thread at a time; not copyable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/file_system.h"
#include "platform/user_identity.h"

namespace zarn::platform {

class TargetFolder {
 public:
  // folder: Windows-form path. create: make missing folders (as described above). as_user: the
  // user the folder is used for; null or root: the engine's own use.
  static int Open(const std::string& folder, bool create, std::unique_ptr<TargetFolder>* out,
                  const UserIdentity* as_user = nullptr);
  ~TargetFolder();
  TargetFolder(const TargetFolder&) = delete;
  TargetFolder& operator=(const TargetFolder&) = delete;

  // The entry itself (a link describes itself). ENOENT when there is none.
  int StatEntry(const std::string& name, FileInfo* info);
  // Permission bits of a regular file entry (EOPNOTSUPP for a link, EISDIR for a folder).
  int SetEntryMode(const std::string& name, uint32_t mode);
  // Deletes a file or a symbolic link (never its target); EISDIR for a folder.
  int DeleteEntry(const std::string& name);
  // Moves the regular file at from (Windows-form; it must lie in a folder only the engine can
  // write, such as the private temporary folder) to the entry name. replace false fails with
  // EEXIST when the name is taken. The placed file takes the folder's owner and group and keeps
  // its permission bits and times. Across file systems the file is copied to a new name in this
  // folder, renamed into place, and the source deleted.
  // For a user, the user first makes the entry (an empty file; where the user may not create
  // it, nothing happens and the error is returned) and the file then takes that entry's place,
  // owner and group.
  int MoveFileInto(const std::string& from, const std::string& name, bool replace);

  uint32_t owner() const { return owner_; }
  uint32_t group() const { return group_; }
  uint32_t mode() const { return mode_; }  // permission bits (07777)

 private:
  explicit TargetFolder(int fd) : fd_(fd) {}
  int CopyInto(int in, const std::string& name, bool replace);
  // Runs step with the user's identity when the folder is used for one. EPERM when the switch
  // is refused.
  template <typename Step>
  int AsUser(Step step);
  // The user's empty entry at the POSIX name (the existing one removed first when replace),
  // described in *made.
  int Reserve(const std::string& name, bool replace, FileInfo* made);
  int DeletePosixEntry(const std::string& name);

  int fd_;
  std::optional<UserIdentity> user_;  // none: the engine's own use
  uint32_t owner_ = 0;
  uint32_t group_ = 0;
  uint32_t mode_ = 0;
};

}  // namespace zarn::platform
