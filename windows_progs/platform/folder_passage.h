// Whether a folder lets every account through to what lies below it (the kernel's search
// permission), judged from the folder alone, for no account in particular. The kernel applies
// the owner's bits to the owner, the group's bits to the group's members and the others' bits
// to the rest, and an ACL beyond the bits before all of them: a folder "root:staff 0705" stops
// the members of staff though it lets strangers through. So a folder counts as open only when
// owner, group and others alike may search it and no such ACL says otherwise; any other folder
// counts as closed to everyone (which is never less than the kernel allows its owner alone).
// Any thread.
#pragma once

#include <cstdint>

namespace zarn::platform {

// From the permission bits alone: execute permission for owner, group and others.
bool ModeLetsEveryoneThrough(uint32_t mode);

// The folder open as folder_fd (a path descriptor will do), whose permission bits are mode:
// ModeLetsEveryoneThrough and no access ACL beyond the bits (access_acl.h).
bool LetsEveryoneThrough(int folder_fd, uint32_t mode);

}  // namespace zarn::platform
