#include "platform/user_profiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <filesystem>
#include <map>

#include "platform/windows_path.h"
#include "support/child_within.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

std::map<std::string, std::string> FoldersOf(const UserProfile& profile) {
  std::map<std::string, std::string> folders;
  for (const auto& [name, path] : ProfileShellFolders(profile)) folders[name] = path;
  return folders;
}

// The engine reads every account's ~/.config/user-dirs.dirs as root; the account's user decides
// what is there.
TEST(UserProfilesTest, UserDirsFileIsReadOnlyWhenItIsAPlainFile) {
  testing::TempRoot root;
  const UserProfile profile{"eve", 1000, root.Under("home/eve")};
  const std::string file = profile.home + "/.config/user-dirs.dirs";
  std::filesystem::create_directories(profile.home + "/.config");
  const std::string documents = *ToWindowsPath(profile.home + "/Documents");

  testing::WriteFileOrDie(file, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  EXPECT_EQ(FoldersOf(profile)["Personal"], *ToWindowsPath(profile.home + "/Papers"));

  // A file far longer than any real one counts only for its beginning.
  testing::WriteFileOrDie(file, "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n" + std::string(1 << 20, 'x') +
                                    "\nXDG_DOCUMENTS_DIR=\"$HOME/Late\"\n");
  EXPECT_EQ(FoldersOf(profile)["Personal"], *ToWindowsPath(profile.home + "/Papers"));

  // A FIFO nobody writes (an open for reading would wait for a writer for ever) and a link to a
  // device that never ends (/dev/urandom) are not read: the defaults stand, at once.
  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"fifo", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0644), 0); }},
      {"link to /dev/urandom", [&] { ASSERT_EQ(symlink("/dev/urandom", file.c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(file);
    c.plant();
    EXPECT_EQ(testing::RunInChildWithin(
                  10000, [&] { return FoldersOf(profile)["Personal"] == documents; }),
              testing::ChildOutcome::kTrue);
  }
}

}  // namespace
}  // namespace zarn::platform
