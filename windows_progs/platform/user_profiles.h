// User profiles, their shell folders and the special folders.
//
// A profile is an account of the password database with a home folder: root and the regular
// accounts (uid 1000 and up, "nobody" excepted). Its shell folders are the XDG user
// directories (~/.config/user-dirs.dirs, with the usual defaults) and the XDG base folders,
// named by the value names the layers above read from a user's "Shell Folders" key:
//   "Desktop", "Personal", "My Music", "My Pictures", "My Video", "Templates" (XDG user dirs),
//   "AppData" (~/.config), "Local Settings" (~/.local), "Local AppData" (~/.local/share),
//   "Cache" (~/.cache).
// Names without a Linux counterpart ("Cookies", "History", "Recent", "CD Burning", ...) are
// never present. The user-dirs file is its user's to fill, and root reads every account's: only
// a regular file is read (a FIFO or a device there counts as no file), and only its first 64 KiB,
// with the account's file-system identity (a link there leads only where that user could go).
//
// A loaded hive is the key "HKU\<hive name>" of CurrentRegistry() holding
// "Software\Microsoft\Windows\CurrentVersion\Explorer\Shell Folders" with those values.
//
// UserProfiles is the interface; the process uses CurrentUserProfiles(), which reads the
// password database unless a test installed another. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zarn::platform {

inline constexpr char kShellFoldersSubkey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders";

struct UserProfile {
  std::string name;  // account name
  uint32_t uid = 0;
  std::string home;  // POSIX path of the home folder
};

class UserProfiles {
 public:
  virtual ~UserProfiles() = default;
  // The profiles whose home folder exists, in password-database order.
  virtual std::vector<UserProfile> ListProfiles() = 0;
  // The profile of the effective user, or nullopt when the account is unknown.
  virtual std::optional<UserProfile> CurrentProfile() = 0;
};

// The password database (getpwent) and the effective user id.
UserProfiles& SystemUserProfiles();
UserProfiles& CurrentUserProfiles();

// A fixed list for tests; the first profile is the current one.
class FakeUserProfiles : public UserProfiles {
 public:
  explicit FakeUserProfiles(std::vector<UserProfile> profiles) : profiles_(std::move(profiles)) {}
  std::vector<UserProfile> ListProfiles() override { return profiles_; }
  std::optional<UserProfile> CurrentProfile() override {
    if (profiles_.empty()) return std::nullopt;
    return profiles_.front();
  }

 private:
  std::vector<UserProfile> profiles_;
};

class ScopedUserProfilesOverride {
 public:
  explicit ScopedUserProfilesOverride(UserProfiles& profiles);
  ~ScopedUserProfilesOverride();
  ScopedUserProfilesOverride(const ScopedUserProfilesOverride&) = delete;
  ScopedUserProfilesOverride& operator=(const ScopedUserProfilesOverride&) = delete;

 private:
  UserProfiles* previous_;
};

// The profile's shell folders (value name, Windows-form path), in the order listed above.
std::vector<std::pair<std::string, std::string>> ProfileShellFolders(const UserProfile& profile);

// The security identifier text the layers above keep per profile: "S-1-22-1-<uid>".
std::string ProfileSid(const UserProfile& profile);

// Writes the profile's shell folders below "HKU\<hive_name>". False (and nothing left behind)
// when the profile's own hive is in use (its "HKU\<account name>" already holds the shell
// folders key), the hive name is taken, or the registry refuses the write.
bool LoadProfileHive(const UserProfile& profile, const std::string& hive_name);
// Removes "HKU\<hive_name>". False when it is missing or cannot be removed.
bool UnloadProfileHive(const std::string& hive_name);

// The special folder of a CSIDL number for the current profile, Windows-form, without a
// trailing "\"; nullopt when the number has no counterpart here or the current profile is
// unknown (for per-user folders). The folder need not exist.
//   5 documents, 13 music, 39 pictures, 14 videos, 16 desktop, 21 templates, 26 ~/.config,
//   28 ~/.local/share, 40 the home folder, 10 the trash (~/.local/share/Trash),
//   20 fonts (/usr/share/fonts), 35 /var/lib, 36 the Windows folder of the system root,
//   37 /usr, 38 /opt, 43 /usr/local.
std::optional<std::string> SpecialFolderPath(int csidl);

}  // namespace zarn::platform
