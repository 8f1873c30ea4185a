// Whether a user could read what stands at a path, asked by the engine (root) on that user's
// behalf: a restore gives a user only what that user could have read.
//
// The kernel answers as it would for the user. The calling thread takes the user's file-system
// identity (ScopedFileIdentity: fsuid, fsgid and groups, without root's privileges) and asks
// faccessat2 with AT_EACCESS, which checks that identity, ACLs and security modules included,
// and opens nothing (no access time, no device or FIFO opened, no change notices). The raw call
// is made because the C library may answer AT_EACCESS itself, for the process's effective user.
// A forked helper that became the user would answer the same at far greater cost.
//
// A path whose file is gone counts as readable when the user could list the nearest folder
// above it that still exists (what the user could learn of it). Links are followed as they
// would be for the user.
#pragma once

#include <string_view>
#include <vector>

#include "platform/user_identity.h"

namespace zarn::platform {

// For each Windows-form path, in order: 0 when the user could read the file there (or, with the
// file gone, list the nearest existing folder above it); otherwise the errno value that refused
// it (EACCES, ELOOP, ...; EINVAL for a path without a POSIX form or holding a NUL; EPERM when
// the identity switch is refused, the process not being root; ENOSYS on a kernel without
// faccessat2, before Linux 5.8). Root (uid 0) reads everything: all 0.
// Any thread that starts no thread while this runs.
std::vector<int> CheckUserCouldRead(const UserIdentity& user,
                                    const std::vector<std::string_view>& paths);

}  // namespace zarn::platform
