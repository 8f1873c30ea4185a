#include "platform/folder_passage.h"

#include "platform/access_acl.h"

namespace zarn::platform {

bool ModeLetsEveryoneThrough(uint32_t mode) {
  constexpr uint32_t kEveryoneSearches = 0111;
  return (mode & kEveryoneSearches) == kEveryoneSearches;
}

bool LetsEveryoneThrough(int folder_fd, uint32_t mode) {
  // The bits first: the attribute is read only where they leave the folder open.
  return ModeLetsEveryoneThrough(mode) && !HasExtendedAccessAcl(folder_fd);
}

}  // namespace zarn::platform
