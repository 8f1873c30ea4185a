/*
 * Derives and checks the read rights recorded with a backed-up version, using the classic owner,
 * group and others permission bits.
 */
#include "brivane/read_rights.h"

#include <algorithm>

namespace zarn {
namespace {

constexpr uint32_t kPermissionBits = 0777;
constexpr uint32_t kOwnerBits = 0700;
constexpr uint32_t kGroupBits = 0070;
constexpr uint32_t kGroupRead = 0040;
constexpr uint32_t kOthersRead = 0004;

}  // namespace

ReadRights RightsOfRead(const platform::FileInfo& before, const platform::FileInfo& after,
                        bool others_may_pass, bool extended_acl) {
  ReadRights rights;
  rights.owner = before.owner == after.owner ? after.owner : 0;
  rights.group = after.group;
  // This is the intersection of both looks: 0644 before and 0640 after give 0640.
  rights.mode = before.mode & after.mode & kPermissionBits;
  if (before.group != after.group) rights.mode &= ~kGroupBits;
  if (extended_acl) rights.mode &= kOwnerBits;
  rights.others_may_pass = others_may_pass;
  return rights;
}

bool CouldRead(const ReadRights& rights, const platform::UserIdentity& user) {
  if (user.uid == 0 || user.uid == rights.owner) return true;
  if (!rights.others_may_pass) return false;
  const bool member = user.gid == rights.group ||
                      std::find(user.groups.begin(), user.groups.end(), rights.group) !=
                          user.groups.end();
  // A group member is judged by the group bit alone: mode 0604 denies a member even though others
  // may read.
  return (rights.mode & (member ? kGroupRead : kOthersRead)) != 0;
}

}  // namespace zarn
