// Who could read a file as the engine read it for a backup. The engine notes it for each version
// it backs up (read_rights_record.h) so that a restore gives a version only to a user who could
// read that version then (restore_read_rights.h). Any thread.
#pragma once

#include <cstdint>

#include "platform/file_system.h"
#include "platform/user_identity.h"

namespace zarn {

struct ReadRights {
  uint32_t owner = 0;
  uint32_t group = 0;
  uint32_t mode = 0;             // permission bits (0777)
  // Every folder above the file let every account through (platform/folder_passage.h: owner,
  // group and others alike, no ACL beyond the bits).
  bool others_may_pass = false;

  bool operator==(const ReadRights& other) const = default;
};

// The rights of a file read through one descriptor, from its information before and after the
// read (File::Stat, never a second look at the path): where the two differ, the narrower. An
// owner that changed meanwhile counts as root's, a group that changed gives the group nothing.
// A file with an access ACL beyond its bits (extended_acl, as File::HasExtendedAcl tells before
// or after the read) is its owner's alone: its group's and others' bits are not recorded, for
// the ACL may deny someone what they give.
ReadRights RightsOfRead(const platform::FileInfo& before, const platform::FileInfo& after,
                        bool others_may_pass, bool extended_acl);

// Whether user could read a file with these rights: root and the owner always (an owner may
// widen their own file at will); anyone else when every folder above let every account through
// and the permission bits gave them read permission, by the group's bits as a member of the
// file's group, else by the bits for others.
bool CouldRead(const ReadRights& rights, const platform::UserIdentity& user);

}  // namespace zarn
