/*
 * Maps fixed locations below a relocatable system root. The root is read from ZARN_ROOT at every
 * call, and each folder function is a relative path joined to it by UnderRoot.
 */
#include "platform/system_root.h"

#include <cstdlib>

namespace zarn::platform {

std::string SystemRoot() {
  const char* root = std::getenv("ZARN_ROOT");
  // An unset or empty variable gives "/"; trailing slashes are then stripped but a lone "/" is
  // kept, so ZARN_ROOT="/tmp/r//" gives "/tmp/r".
  std::string r = (root && *root) ? root : "/";
  while (r.size() > 1 && r.back() == '/') r.pop_back();
  return r;
}

std::string UnderRoot(const std::string& relative) {
  std::string root = SystemRoot();
  // The root "/" is joined without a second slash: "var/lib/zarn" becomes "/var/lib/zarn", not
  // "//var/lib/zarn".
  if (root == "/") return "/" + relative;
  return root + "/" + relative;
}

std::string RegistryFolder() { return UnderRoot("var/lib/zarn/registry"); }
std::string WindowsFolder() { return UnderRoot("var/lib/zarn/system"); }
std::string DefaultConfigFolder() { return UnderRoot("var/lib/zarn/config"); }
std::string DefaultDataFolder() { return UnderRoot("var/lib/zarn/data"); }
std::string PrivateTempFolder() { return UnderRoot("var/lib/zarn/tmp"); }
std::string EngineRecordFolder() { return UnderRoot("var/lib/zarn/engine"); }
std::string PipeFolder() { return UnderRoot("run/zarn/pipe"); }
std::string UserPipeFolder(uint32_t uid) {
  // The uid goes into the path as decimal: uid 1000 gives "<root>/run/user/1000/zarn".
  return UnderRoot("run/user/" + std::to_string(uid) + "/zarn");
}
std::string FilterDevicePath() { return UnderRoot("run/zarn/device/ZarnFilter"); }
std::string ServiceStateFolder() { return UnderRoot("run/zarn/service"); }

}  // namespace zarn::platform
