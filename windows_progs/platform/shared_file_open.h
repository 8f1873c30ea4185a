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
// value to refuse it with (EISDIR, ENXIO, EPERM). folder is the file's folder; it is looked at
// only for kProcessOrGroup when the file is not the process's own. Async-signal-safe.
int CheckSharedFile(const struct stat& file, const struct stat& folder, FileOwner owner);

// Opens posix_path under the rule (owner must not be kAnyone): its folder is opened first (it is
// trusted, being made by root), the file relative to it with O_NOFOLLOW and without blocking.
// access_flags: O_RDONLY, O_WRONLY or O_RDWR, optionally O_APPEND. A file it creates is made
// exclusively (O_EXCL) and gets exactly create_mode. kCreateAlways truncates only after the
// check; an entry that fails it is removed and the file made anew. On success *fd is the open
// descriptor (close-on-exec, blocking) and the result 0; else an errno value.
int OpenSharedFile(const std::string& posix_path, int access_flags, FileDisposition disposition,
                   uint32_t create_mode, FileOwner owner, int* fd);

}  // namespace zarn::platform
