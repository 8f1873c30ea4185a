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
#include <string>

#include "platform/path_walk.h"

namespace zarn::platform {

// From the permission bits alone: execute permission for owner, group and others.
bool ModeLetsEveryoneThrough(uint32_t mode);

// The folder open as folder_fd (a path descriptor will do), whose permission bits are mode:
// ModeLetsEveryoneThrough and no access ACL beyond the bits (access_acl.h).
bool LetsEveryoneThrough(int folder_fd, uint32_t mode);

enum class WayPassage {
  kOpen,     // every folder on the way lets every account through now
  kClosed,   // one of them does not (or one that was on the way, moved since, does not)
  kUnknown,  // the way can no longer be told: walk it again
};

// Judges every folder on the way a walk came to folder (path_walk.h, ReachedFolder::Way), the
// folder itself included, as each is now: a folder held since its walk may have been closed,
// given an ACL, or moved elsewhere meanwhile. Each is looked at through its own descriptor
// (fstat); its ACL is read again only when its status-change time moved since it was last read
// (chmod, setfacl, chown all move it), and that the folder still stands under its name in the
// folder above is asked again only when that folder's status-change time moved (every entry
// made, removed or renamed in a folder moves it). What was found is trusted again only once
// that time lies a second before the look that found it, so that a change within the same
// clock tick, which leaves the time as it was, is never missed. kUnknown when a folder on the
// way is no longer held (Way::above let go), was reached without its way being known, no
// longer stands where the way went, or cannot be looked at. Any thread.
WayPassage JudgeWayNow(const ReachedFolder& folder);

// Whether every folder on the way to folder lets every account through now: JudgeWayNow, and
// where that cannot tell, a walk from "/" to posix_folder (path_walk.h) that judges each folder
// as it goes and must lead to this very folder. False when neither tells that all do. For the
// folder of a file after it was read: a way closed meanwhile makes what was read its owner's.
bool WayLetsEveryoneThroughNow(const ReachedFolder& folder, const std::string& posix_folder);

}  // namespace zarn::platform
