#include "brivane/restore_read_rights.h"

#include <optional>
#include <string_view>
#include <vector>

#include "core/log.h"
#include "core/machine_id.h"
#include "platform/user_identity.h"
#include "platform/user_read_access.h"

namespace zarn {

bool RequesterMayHaveFiles(const RestoreRequest& request, uint32_t requester_uid) {
  if (requester_uid == 0) return true;
  auto refuse = [&](const char* reason) {
    LogError("Refused restore request from user %u: %s", static_cast<unsigned>(requester_uid),
             reason);
    return false;
  };
  std::optional<platform::UserIdentity> user = platform::LookUpUserIdentity(requester_uid);
  if (!user) return refuse("it has no account");
  if (!request.machine_id.empty() && request.machine_id != GetMachineId()) {
    return refuse("it asks for another machine's files");
  }
  std::vector<std::string_view> paths;
  paths.reserve(request.items.size());
  for (const RestoreItem& item : request.items) paths.push_back(item.GetManifestPath());
  const std::vector<int> errors = platform::CheckUserCouldRead(*user, paths);
  size_t refused = 0;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (errors[i] == 0) continue;
    if (++refused <= kMaxRefusedFileLines) {
      LogError("Refused restore request from user %u: it could not read %s (%d)",
               static_cast<unsigned>(requester_uid), request.items[i].GetManifestPath().c_str(),
               errors[i]);
    }
  }
  if (refused > kMaxRefusedFileLines) {
    LogError("Refused restore request from user %u: and %zu more files it could not read",
             static_cast<unsigned>(requester_uid), refused - kMaxRefusedFileLines);
  }
  return refused == 0;
}

}  // namespace zarn
