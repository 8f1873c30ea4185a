// Folders and files whose whole path passes the kernel's 4,096-byte PATH_MAX are read, listed,
// looked at and made like any other, through every call a root program uses on paths a user
// chose, with the links on the way judged as everywhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/held_folders.h"
#include "platform/path_walk.h"
#include "platform/target_folder.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"
#include "support/deep_tree.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr uid_t kDeepMemberUid = 65534;
constexpr char kDeepContent[] = "deep content";

class DeepPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ProcessUserId() != 0) GTEST_SKIP() << "giving folders to a member needs root";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    for (const char* folder : {"/sys", "/sys/real", "/member"}) {
      ASSERT_EQ(::mkdir((root_.path() + folder).c_str(), 0755), 0);
    }
    ASSERT_EQ(::chown((root_.path() + "/member").c_str(), kDeepMemberUid, kDeepMemberUid), 0);
    // Root's link in a folder only root writes is followed; the member's in its own is not.
    ASSERT_EQ(::symlink((root_.path() + "/sys/real").c_str(), (root_.path() + "/sys/link").c_str()), 0);
    ASSERT_EQ(::symlink((root_.path() + "/sys/real").c_str(), (root_.path() + "/member/link").c_str()), 0);
    ASSERT_EQ(::lchown((root_.path() + "/member/link").c_str(), kDeepMemberUid, kDeepMemberUid), 0);
  }

  testing::TempRoot root_;
};

TEST_F(DeepPathTest, EveryCallReachesPathsOfAnyLength) {
  struct Case {
    size_t length;    // bytes of the path handed to each call
    const char* way;  // what the path goes through below the test root
    int error;        // 0: reached
  };
  const Case cases[] = {
      {4095, "sys/real", 0},       {4096, "sys/real", 0},      {5000, "sys/real", 0},
      {4095, "sys/link", 0},       {4096, "sys/link", 0},      {9000, "sys/link", 0},
      {5000, "member/link", ELOOP},
  };
  FileSystem& fs = PosixFileSystem();
  for (bool held : {false, true}) {
    std::unique_ptr<HeldFolderScope> scope;
    if (held) scope = std::make_unique<HeldFolderScope>();
    for (const Case& c : cases) {
      const std::string from = root_.path() + "/" + c.way + (held ? "/h" : "/u");
      const std::string real = root_.path() + "/sys/real" + (held ? "/h" : "/u");
      SCOPED_TRACE(std::to_string(c.length) + " bytes through " + c.way +
                   (held ? ", folders held" : ""));
      // The folder of that length, a file whose path has that length, and a folder to make.
      std::filesystem::create_directories(real);
      const std::vector<std::string> folder_names = testing::NamesForLength(from, c.length);
      const std::vector<std::string> file_folder_names = testing::NamesForLength(from, c.length - 2);
      const int folder_fd = testing::MakeFoldersAt(real, folder_names);
      const int file_folder_fd = testing::MakeFoldersAt(real, file_folder_names);
      testing::WriteFileAtOrDie(file_folder_fd, "f", kDeepContent);
      close(file_folder_fd);
      const std::string folder = testing::JoinNames(from, folder_names);
      const std::string file_folder = testing::JoinNames(from, file_folder_names);
      const std::string file_path = file_folder + "/f";
      ASSERT_EQ(folder.size(), c.length);
      ASSERT_EQ(file_path.size(), c.length);

      std::vector<DirEntry> entries;
      EXPECT_EQ(fs.ListFolderWalked(*ToWindowsPath(file_folder), &entries), c.error);
      if (c.error == 0) {
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].name, "f");
      }
      EXPECT_EQ(fs.ListFolderWalked(*ToWindowsPath(folder), &entries), c.error);

      FileInfo info;
      EXPECT_EQ(fs.StatWalked(*ToWindowsPath(file_path), &info), c.error);
      if (c.error == 0) {
        EXPECT_EQ(info.size, static_cast<int64_t>(sizeof kDeepContent - 1));
      }
      EXPECT_EQ(fs.StatWalked(*ToWindowsPath(folder), &info), c.error);
      if (c.error == 0) {
        EXPECT_NE(info.attributes & kAttrDirectory, 0u);
      }

      OpenOptions walked;
      walked.no_follow = true;
      walked.walk_from_root = true;
      std::unique_ptr<File> opened;
      EXPECT_EQ(fs.Open(*ToWindowsPath(file_path), walked, &opened), c.error);
      if (c.error == 0) {
        char buffer[64] = {};
        size_t got = 0;
        ASSERT_EQ(opened->Read(buffer, sizeof buffer, &got), 0);
        EXPECT_EQ(std::string(buffer, got), kDeepContent);
        EXPECT_TRUE(opened->OthersMayPass());
      }

      // A restore's target: made where it is missing, folder by folder.
      const std::string made = folder + "/new";
      std::unique_ptr<TargetFolder> target;
      EXPECT_EQ(TargetFolder::Open(*ToWindowsPath(made), /*create=*/true, &target), c.error);
      if (c.error == 0) {
        struct stat st {};
        EXPECT_EQ(fstatat(folder_fd, "new", &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        ASSERT_EQ(TargetFolder::Open(*ToWindowsPath(made), /*create=*/false, &target), 0);
      }
      close(folder_fd);
    }
  }
}

// Held or not, a folder the member can exchange with a link leads only to itself at any depth.
TEST_F(DeepPathTest, AFolderBehindAMembersLinkIsNeverReachedAtAnyDepth) {
  const std::vector<std::string> names = testing::NamesForLength(root_.path() + "/member/link", 6000);
  const int fd = testing::MakeFoldersAt(root_.path() + "/sys/real", names);
  close(fd);
  HeldFolders held;
  const std::string through_link = testing::JoinNames(root_.path() + "/member/link", names);
  FolderRef reached;
  EXPECT_EQ(held.Reach(testing::JoinNames(root_.path() + "/sys/real", names), &reached), 0);
  EXPECT_EQ(held.Reach(through_link, &reached), ELOOP);
  int listing = -1;
  EXPECT_EQ(held.OpenListing(through_link, &listing), ELOOP);
  WalkedFolder walked;
  EXPECT_EQ(WalkToFolder(through_link, &walked), ELOOP);
}

}  // namespace
}  // namespace zarn::platform
