#include "platform/user_profiles.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"

namespace zarn::platform {
namespace {

bool IsFolder(const std::string& path) {
  struct stat st;
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool IsProfileAccount(uid_t uid) { return uid == 0 || (uid >= 1000 && uid != 65534); }

class PasswdProfiles : public UserProfiles {
 public:
  std::vector<UserProfile> ListProfiles() override {
    // getpwent walks one process-wide cursor.
    static std::mutex lock;
    std::lock_guard<std::mutex> hold(lock);
    std::vector<UserProfile> out;
    setpwent();
    while (struct passwd* pw = getpwent()) {
      if (!IsProfileAccount(pw->pw_uid) || !pw->pw_dir || !IsFolder(pw->pw_dir)) continue;
      out.push_back(UserProfile{pw->pw_name, static_cast<uint32_t>(pw->pw_uid), pw->pw_dir});
    }
    endpwent();
    return out;
  }

  std::optional<UserProfile> CurrentProfile() override {
    uid_t uid = geteuid();
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir)
      return std::nullopt;
    return UserProfile{found->pw_name, static_cast<uint32_t>(uid), found->pw_dir};
  }
};

std::atomic<UserProfiles*> g_override{nullptr};

// A real user-dirs file is a few hundred bytes.
constexpr size_t kMaxUserDirsBytes = 64 * 1024;

// The beginning of a file in a home folder, read only when it is a regular file. The engine
// reads every account's file as root, and the account's user decides what is there: a FIFO
// would hold an open for reading until someone writes, a device can act on being opened, and
// /dev/zero never ends. The name is resolved without opening what it leads to (O_PATH); only a
// regular file is then opened, through its descriptor.
std::string ReadSmallRegularFile(const std::string& path) {
  const int at = open(path.c_str(), O_PATH | O_CLOEXEC);
  if (at < 0) return {};
  std::string text;
  struct stat st {};
  const int fd = fstat(at, &st) == 0 && S_ISREG(st.st_mode)
                     ? open(("/proc/self/fd/" + std::to_string(at)).c_str(),
                            O_RDONLY | O_NONBLOCK | O_CLOEXEC)
                     : -1;
  close(at);
  if (fd < 0) return text;
  char buffer[8192];
  while (text.size() < kMaxUserDirsBytes) {
    const ssize_t n = read(fd, buffer, std::min(sizeof buffer, kMaxUserDirsBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// The file read with the file-system identity of its account's user (uid), where the process is
// root: a link there leads only where that user could go. Nothing when that identity cannot be
// taken.
std::string ReadUserFile(const std::string& path, uint32_t uid) {
  if (ProcessUserId() != 0 || uid == 0) return ReadSmallRegularFile(path);
  std::optional<UserIdentity> account = LookUpUserIdentity(uid);
  ScopedFileIdentity as_user(account ? *account : UserIdentity{uid, uid, {}});
  return as_user.ok() ? ReadSmallRegularFile(path) : std::string();
}

// The XDG user directories of a home folder of the user uid: key ("DESKTOP") -> POSIX path.
std::map<std::string, std::string> ReadUserDirs(const std::string& home, uint32_t uid) {
  std::map<std::string, std::string> dirs = {
      {"DESKTOP", home + "/Desktop"},   {"DOCUMENTS", home + "/Documents"},
      {"MUSIC", home + "/Music"},       {"PICTURES", home + "/Pictures"},
      {"VIDEOS", home + "/Videos"},     {"TEMPLATES", home + "/Templates"},
  };
  std::istringstream in(ReadUserFile(home + "/.config/user-dirs.dirs", uid));
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    if (line.compare(start, 4, "XDG_") != 0) continue;
    size_t eq = line.find('=', start);
    if (eq == std::string::npos || eq < start + 8 || line.compare(eq - 4, 4, "_DIR") != 0) continue;
    std::string key = line.substr(start + 4, eq - 4 - (start + 4));
    std::string value = line.substr(eq + 1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    // Only "$HOME/..." and absolute paths are valid there.
    if (value.compare(0, 5, "$HOME") == 0 && (value.size() == 5 || value[5] == '/'))
      value = home + value.substr(5);
    else if (value.empty() || value.front() != '/')
      continue;
    if (dirs.count(key)) dirs[key] = value;
  }
  return dirs;
}

std::optional<std::string> Windows(const std::string& posix) {
  std::optional<std::string> path = ToWindowsPath(posix);
  if (path && path->size() > 3 && path->back() == '\\') path->pop_back();
  return path;
}

std::string HiveKey(const std::string& hive_name) { return "HKU\\" + hive_name; }

}  // namespace

UserProfiles& SystemUserProfiles() {
  static PasswdProfiles profiles;
  return profiles;
}

UserProfiles& CurrentUserProfiles() {
  UserProfiles* p = g_override.load();
  return p ? *p : SystemUserProfiles();
}

ScopedUserProfilesOverride::ScopedUserProfilesOverride(UserProfiles& profiles)
    : previous_(g_override.exchange(&profiles)) {}
ScopedUserProfilesOverride::~ScopedUserProfilesOverride() { g_override.store(previous_); }

std::vector<std::pair<std::string, std::string>> ProfileShellFolders(const UserProfile& profile) {
  std::map<std::string, std::string> dirs = ReadUserDirs(profile.home, profile.uid);
  const std::pair<const char*, std::string> folders[] = {
      {"Desktop", dirs["DESKTOP"]},
      {"Personal", dirs["DOCUMENTS"]},
      {"My Music", dirs["MUSIC"]},
      {"My Pictures", dirs["PICTURES"]},
      {"My Video", dirs["VIDEOS"]},
      {"Templates", dirs["TEMPLATES"]},
      {"AppData", profile.home + "/.config"},
      {"Local Settings", profile.home + "/.local"},
      {"Local AppData", profile.home + "/.local/share"},
      {"Cache", profile.home + "/.cache"},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, posix] : folders) {
    if (std::optional<std::string> path = Windows(posix)) out.emplace_back(name, *path);
  }
  return out;
}

std::string ProfileSid(const UserProfile& profile) {
  return "S-1-22-1-" + std::to_string(profile.uid);
}

bool LoadProfileHive(const UserProfile& profile, const std::string& hive_name) {
  Registry& registry = CurrentRegistry();
  if (hive_name.empty() || hive_name.find('\\') != std::string::npos) return false;
  if (registry.KeyExists(HiveKey(profile.name) + "\\" + kShellFoldersSubkey)) return false;
  if (registry.KeyExists(HiveKey(hive_name))) return false;
  std::string key = HiveKey(hive_name) + "\\" + kShellFoldersSubkey;
  bool ok = registry.CreateKey(key);
  for (const auto& [name, path] : ProfileShellFolders(profile)) {
    if (!ok) break;
    ok = registry.SetValue(key, name, MakeStringValue(path));
  }
  if (!ok) registry.DeleteKey(HiveKey(hive_name));
  return ok;
}

bool UnloadProfileHive(const std::string& hive_name) {
  if (hive_name.empty() || hive_name.find('\\') != std::string::npos) return false;
  return CurrentRegistry().DeleteKey(HiveKey(hive_name));
}

std::optional<std::string> SpecialFolderPath(int csidl) {
  switch (csidl) {
    case 20: return Windows("/usr/share/fonts");
    case 35: return Windows("/var/lib");
    case 36: return Windows(WindowsFolder());
    case 37: return Windows("/usr");
    case 38: return Windows("/opt");
    case 43: return Windows("/usr/local");
    default: break;
  }
  std::optional<UserProfile> user = CurrentUserProfiles().CurrentProfile();
  if (!user) return std::nullopt;
  const std::string& home = user->home;
  const uint32_t reader = ProcessUserId();  // the program's own user's file: read as the program
  switch (csidl) {
    case 5: return Windows(ReadUserDirs(home, reader)["DOCUMENTS"]);
    case 13: return Windows(ReadUserDirs(home, reader)["MUSIC"]);
    case 39: return Windows(ReadUserDirs(home, reader)["PICTURES"]);
    case 14: return Windows(ReadUserDirs(home, reader)["VIDEOS"]);
    case 16: return Windows(ReadUserDirs(home, reader)["DESKTOP"]);
    case 21: return Windows(ReadUserDirs(home, reader)["TEMPLATES"]);
    case 26: return Windows(home + "/.config");
    case 28: return Windows(home + "/.local/share");
    case 40: return Windows(home);
    case 10: return Windows(home + "/.local/share/Trash");
    default: return std::nullopt;
  }
}

}  // namespace zarn::platform
