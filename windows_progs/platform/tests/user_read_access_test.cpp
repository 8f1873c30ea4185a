#include "platform/user_read_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr uint32_t kNobody = 65534;

class UserReadAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ProcessUserId() != 0) GTEST_SKIP() << "asking as another user needs root";
    std::optional<UserIdentity> nobody = LookUpUserIdentity(kNobody);
    if (!nobody) GTEST_SKIP() << "no account with uid 65534";
    nobody_ = *nobody;
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    // Root's files and folders, as the modes say, and one of the user's own.
    Make("open/public.txt", 0644);
    Make("open/private.txt", 0600);
    Make("closed/inside.txt", 0644);
    Make("unlisted/known.txt", 0644);
    Make("open/mine.txt", 0600);
    ASSERT_EQ(::chown(Path("open/mine.txt").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(::chmod(Path("open").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(Path("closed").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(Path("unlisted").c_str(), 0711), 0);
    ASSERT_EQ(::symlink(Path("open/private.txt").c_str(), Path("open/to-private").c_str()), 0);
  }
  std::string Path(const std::string& relative) const { return root_.path() + "/" + relative; }
  std::string Win(const std::string& relative) const { return *ToWindowsPath(Path(relative)); }
  void Make(const std::string& relative, mode_t mode) {
    testing::WriteFileOrDie(Path(relative), "x");
    ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
  }

  testing::TempRoot root_;
  UserIdentity nobody_;
};

TEST_F(UserReadAccessTest, TheUserMayHaveWhatTheUserCouldReadOrListWhenGone) {
  struct Case {
    std::string path;
    int expected;
  };
  const Case cases[] = {
      {Win("open/public.txt"), 0},
      {Win("open/mine.txt"), 0},
      {Win("open/private.txt"), EACCES},
      {Win("open/to-private"), EACCES},  // a link is judged by what it leads to
      {Win("closed/inside.txt"), EACCES},
      {Win("unlisted/known.txt"), 0},  // passing through is enough for a file that is there
      // Gone: the nearest folder that still exists must be listable by the user.
      {Win("open/gone.txt"), 0},
      {Win("open/gone/deeper/gone.txt"), 0},
      {Win("open/public.txt/under-a-file"), 0},
      {Win("unlisted/gone.txt"), EACCES},
      {Win("closed/gone.txt"), EACCES},
      {Win("closed/gone/deeper.txt"), EACCES},
      // Paths that name nothing here are never taken as some other path.
      {Win("open/public.txt") + std::string(1, '\0') + "x", EINVAL},
      {"D:\\elsewhere\\file.txt", EINVAL},
  };
  std::vector<std::string_view> paths;
  for (const Case& c : cases) paths.push_back(c.path);
  const std::vector<int> result = CheckUserCouldRead(nobody_, paths);
  ASSERT_EQ(result.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(result[i], cases[i].expected) << cases[i].path;

  // Root reads everything; the thread is root again afterwards.
  const UserIdentity root;
  EXPECT_EQ(CheckUserCouldRead(root, {paths[2], paths[4]}), (std::vector<int>{0, 0}));
  EXPECT_EQ(::access(Path("closed/inside.txt").c_str(), R_OK), 0);
}

}  // namespace
}  // namespace zarn::platform
