#include "core/user_hives.h"

#include <mutex>

#include "core/log.h"
#include "core/privileges.h"
#include "core/volume_map.h"
#include "platform/registry.h"
#include "platform/user_profiles.h"

namespace zarn {
namespace {

struct HiveState {
  std::mutex lock;
  int nesting = 0;
  int next_number = 0;
  std::vector<std::string> loaded;
  std::map<std::string, std::string> map;
};

HiveState& Hives() {
  static HiveState* state = new HiveState;  // lives to process end
  return *state;
}

// Enables both privileges; fills which were enabled here. False (with them undone) when either
// cannot be had.
bool TakePrivileges(std::vector<std::string>* enabled) {
  for (const char* name : {"SeBackupPrivilege", "SeRestorePrivilege"}) {
    if (HasPrivilege(name)) continue;
    if (!EnablePrivilege(name, true)) {
      for (const std::string& done : *enabled) EnablePrivilege(done, false);
      enabled->clear();
      return false;
    }
    enabled->push_back(name);
  }
  return true;
}

void DropPrivileges(const std::vector<std::string>& enabled) {
  for (const std::string& name : enabled) EnablePrivilege(name, false);
}

}  // namespace

void LoadUserHives() {
  HiveState& state = Hives();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.nesting++ != 0) return;
  std::vector<std::string> enabled;
  if (!TakePrivileges(&enabled)) return;
  platform::Registry& registry = platform::CurrentRegistry();
  for (const platform::UserProfile& profile : platform::CurrentUserProfiles().ListProfiles()) {
    // Other processes load hives under the same root, and one that ended abruptly may have
    // left its hives behind: names in use are passed over.
    while (registry.KeyExists("HKU\\zarn" + std::to_string(state.next_number)))
      ++state.next_number;
    std::string name = "zarn" + std::to_string(state.next_number);
    // A profile whose own hive is present (its user is logged on) fails quietly.
    if (!platform::LoadProfileHive(profile, name)) continue;
    ++state.next_number;
    state.loaded.push_back(name);
    state.map["HKEY_USERS\\" + name] = platform::ProfileSid(profile);
  }
  DropPrivileges(enabled);
}

void UnloadUserHives() {
  HiveState& state = Hives();
  std::lock_guard<std::mutex> hold(state.lock);
  if (state.nesting == 0 || --state.nesting != 0) return;
  std::vector<std::string> enabled;
  if (!TakePrivileges(&enabled)) return;
  for (const std::string& name : state.loaded) {
    if (!platform::UnloadProfileHive(name))
      LogError("Unable to unload temp reg hive %s: %d", name.c_str(), 1);
  }
  state.loaded.clear();
  state.map.clear();
  DropPrivileges(enabled);
}

std::map<std::string, std::string> GetLoadedHiveMap() {
  HiveState& state = Hives();
  std::lock_guard<std::mutex> hold(state.lock);
  return state.map;
}

std::vector<std::string> GetUserShellFolders(const std::string& value_name) {
  std::vector<std::string> out;
  for (const std::string& user : platform::CurrentRegistry().ListSubkeys("HKU")) {
    std::string key = "HKU\\" + user + "\\" + platform::kShellFoldersSubkey;
    std::optional<std::string> value = platform::ReadRegString(key, value_name);
    if (!value) continue;
    std::string path = GetLongPath(*value);
    if (path.size() > 2) out.push_back(std::move(path));
  }
  return out;
}

}  // namespace zarn
