// Opening files in folders that other users may write: the shared data and configuration folders
// (group "zarn", sticky), where any member may create an entry under a name that is free, and may
// remove or replace their own. A root program that opened such a name plainly would follow a
// link a member planted, or use a member's file where it expects its own (see FileOwner in
// file_system.h for the rule). POSIX-level: for the platform layer and the watcher daemon; the
// layers above use FileSystem::Open and OpenFileStream with an owner. Any thread.
#pragma once

#include <sys/stat.h>

#include <string>

#include "platform/file_system.h"

namespace zarn::platform {

// Whether an open file (file, as fstat gives it) may be used under the rule: 0, or the errno
// value to refuse it with (EISDIR, ENXIO, EPERM; ENOENT when it has no link left: another
// writer's file was renamed onto its name after it was opened or looked up, so the name is to be
// looked at again). folder is the file's folder; it is looked at only for kProcessOrGroup when the
// file is not the process's own. Async-signal-safe.
int CheckSharedFile(const struct stat& file, const struct stat& folder, FileOwner owner);

// The same for a file found at posix_path (absolute): its folder is looked at only where the
// rule needs it. EPERM for a path without a folder. Not async-signal-safe.
int CheckSharedFileAt(const struct stat& file, const std::string& posix_path, FileOwner owner);

// How often a name is looked at again when what it led to had lost its last link: until the
// rename that replaced it is done, the name may lead there for a good many looks.
inline constexpr int kLookUpsOfAReplacedName = 1000;

// Opens posix_path under the rule (owner must not be kAnyone): its folder is opened first (it is
// trusted, being made by root), the file relative to it with O_NOFOLLOW and without blocking.
// access_flags: O_RDONLY, O_WRONLY or O_RDWR, optionally O_APPEND. A file it creates is made
// exclusively (O_EXCL) and gets exactly create_mode. kCreateAlways truncates only after the
// check; an entry that fails it is removed (a folder that is not empty moved aside, as for
// ClaimSharedFile) and the file made anew. A file that another writer's file replaced (renamed
// onto the name) after it was opened is let go and the name opened again. On success *fd is the open descriptor (close-on-exec,
// blocking) and the result 0; else an errno value.
int OpenSharedFile(const std::string& posix_path, int access_flags, FileDisposition disposition,
                   uint32_t create_mode, FileOwner owner, int* fd);

// What stood under a name in place of a file the rule allows.
enum class Squatter {
  kNone,
  kLink,         // a symbolic link
  kSpecial,      // a FIFO, socket or device
  kFolder,
  kLinkedFile,   // a regular file with several links
  kForeignFile,  // a regular file of another owner (or, for kProcessOrGroup, of another group)
};

// What ClaimSharedFile or FreeSharedName did with what stood under the name.
struct SetAside {
  Squatter found = Squatter::kNone;
  std::string moved_to;  // its POSIX path when it was moved aside; empty when it was removed
};

// Whether posix_path holds a file the rule allows, looked at without opening or following it:
// 0; ENOENT when nothing is there; else the errno value an open refuses it with (ELOOP, ENXIO,
// EISDIR, EPERM), or EAGAIN when the name was replaced again and again while it was looked at.
int CheckSharedName(const std::string& posix_path, FileOwner owner);

// Makes posix_path hold a file the rule allows, for a library that opens the file by name itself
// (SQLite): a new empty file with exactly create_mode takes the name in one step (renamed onto a
// free name, or swapped with what stands there), so that no one can put anything under the name
// before the library opens it, however fast they plant; what stood there is then set aside. A
// file the rule allows is left as it is. Links, FIFOs, sockets and empty folders are
// removed; other folders and regular files are moved aside to "<name>.<YYYYmmddHHMMSS>[-n]" (the
// process clock's local time), so that no data is lost. *set_aside (when given) tells what was
// found. 0, or an errno value: EPERM also when the entry is not this process's to set aside (in
// a sticky folder, another user's entry for anyone but root).
// Other programs of the group write the same names at the same time (they claim them too, or
// rename a new copy onto them): only what stands under the name when it is acted on is judged,
// so a file the rule allows that took the name after it was looked at (another claim's file,
// which its program may have opened already; a copy renamed onto it) is never set aside.
int ClaimSharedFile(const std::string& posix_path, uint32_t create_mode, FileOwner owner,
                    SetAside* set_aside);

// The same without creating anything: afterwards the name holds a file the rule allows or
// nothing, so that a file can be renamed onto it (a folder there would refuse that).
int FreeSharedName(const std::string& posix_path, FileOwner owner, SetAside* set_aside);

}  // namespace zarn::platform
