#include "platform/user_profiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <filesystem>
#include <map>

#include "platform/user_identity.h"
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
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);  // the user reaches their home, as on a machine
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

// A link there is followed as its user would follow it: never to what that user could not read.
TEST(UserProfilesTest, UserDirsFileIsReadAsItsUser) {
  if (ProcessUserId() != 0) GTEST_SKIP() << "reading as another user needs root";
  constexpr uint32_t kNobodyUid = 65534;
  if (!LookUpUserIdentity(kNobodyUid)) GTEST_SKIP() << "no account with uid 65534";
  testing::TempRoot root;
  ASSERT_EQ(chmod(root.path().c_str(), 0755), 0);
  const UserProfile profile{"nobody", kNobodyUid, root.Under("home/nobody")};
  const std::string file = profile.home + "/.config/user-dirs.dirs";
  std::filesystem::create_directories(profile.home + "/.config");
  const std::string theirs = root.Under("theirs.dirs");
  testing::WriteFileOrDie(theirs, "XDG_DOCUMENTS_DIR=\"/elsewhere/Secret Plans\"\n");
  ASSERT_EQ(symlink(theirs.c_str(), file.c_str()), 0);

  ASSERT_EQ(chmod(theirs.c_str(), 0600), 0);  // root's alone
  EXPECT_EQ(FoldersOf(profile)["Personal"], *ToWindowsPath(profile.home + "/Documents"));
  ASSERT_EQ(chmod(theirs.c_str(), 0644), 0);  // the user may read it: the link serves
  EXPECT_EQ(FoldersOf(profile)["Personal"], *ToWindowsPath("/elsewhere/Secret Plans"));
}

}  // namespace
}  // namespace zarn::platform
