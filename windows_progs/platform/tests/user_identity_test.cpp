#include "platform/user_identity.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <future>
#include <thread>

#include "platform/target_folder.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr uint32_t kNobody = 65534;

// Creates a file at path with the calling thread's identity: 0 or errno.
int Create(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

class UserIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ProcessUserId() != 0) GTEST_SKIP() << "working as another user needs root";
    std::optional<UserIdentity> nobody = LookUpUserIdentity(kNobody);
    if (!nobody) GTEST_SKIP() << "no account with uid 65534";
    nobody_ = *nobody;
    // The way down to the test folders is open to every account.
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    for (const char* name : {"/open", "/closed"}) ASSERT_EQ(::mkdir((root_.path() + name).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((root_.path() + "/open").c_str(), 01777), 0);
  }
  testing::TempRoot root_;
  UserIdentity nobody_;
};

TEST(UserIdentityLookUp, AccountsAndStrangers) {
  std::optional<UserIdentity> root = LookUpUserIdentity(0);
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->gid, 0u);
  EXPECT_NE(std::find(root->groups.begin(), root->groups.end(), 0u), root->groups.end());
  EXPECT_FALSE(LookUpUserIdentity(4000000000u).has_value());
}

TEST_F(UserIdentityTest, OnlyTheSwitchedThreadWorksAsTheUser) {
  const std::string closed = root_.path() + "/closed/";
  const std::string open = root_.path() + "/open/";
  // A thread that was running before the switch (one made during it would start as the user).
  std::promise<void> switched;
  std::promise<int> other_result;
  std::thread other([&] {
    switched.get_future().wait();
    other_result.set_value(Create(closed + "b"));
  });
  {
    ScopedFileIdentity as_nobody(nobody_);
    EXPECT_TRUE(as_nobody.ok());
    EXPECT_EQ(Create(closed + "a"), EACCES) << "root's own folder is closed to the user";
    EXPECT_EQ(Create(open + "mine"), 0);
    EXPECT_EQ(OwnerOf(open + "mine"), kNobody);
    switched.set_value();
    EXPECT_EQ(other_result.get_future().get(), 0) << "the other threads are still root";
  }
  other.join();
  EXPECT_EQ(OwnerOf(closed + "b"), 0u);
  EXPECT_EQ(Create(closed + "c"), 0) << "the thread is root again";
  EXPECT_EQ(OwnerOf(closed + "c"), 0u);
}

TEST_F(UserIdentityTest, TargetFolderForAUserGoesOnlyWhereTheUserMay) {
  std::unique_ptr<TargetFolder> folder;
  // Nothing may be made below root's closed folder.
  EXPECT_EQ(TargetFolder::Open(*ToWindowsPath(root_.path() + "/closed/new"), true, &folder,
                               &nobody_),
            EACCES);
  EXPECT_FALSE(::access((root_.path() + "/closed/new").c_str(), F_OK) == 0);
  ASSERT_EQ(TargetFolder::Open(*ToWindowsPath(root_.path() + "/closed"), true, &folder, &nobody_),
            0);
  FileInfo info;
  EXPECT_EQ(folder->StatEntry("x", &info), ENOENT);

  // Where the user may create, what is made belongs to the user.
  ASSERT_EQ(TargetFolder::Open(*ToWindowsPath(root_.path() + "/open/made/deeper"), true, &folder,
                               &nobody_),
            0);
  EXPECT_EQ(OwnerOf(root_.path() + "/open/made"), kNobody);
  EXPECT_EQ(OwnerOf(root_.path() + "/open/made/deeper"), kNobody);
  // Root's folder, opened for root, still takes the folder's owner as before.
  ASSERT_EQ(TargetFolder::Open(*ToWindowsPath(root_.path() + "/open/made/root"), true, &folder),
            0);
  EXPECT_EQ(OwnerOf(root_.path() + "/open/made/root"), kNobody);
}

}  // namespace
}  // namespace zarn::platform
