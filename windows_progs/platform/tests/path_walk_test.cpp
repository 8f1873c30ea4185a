#include "platform/path_walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "platform/held_folders.h"
#include "platform/user_identity.h"
#include "support/access_acl_writer.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr uid_t kMemberUid = 65534;

// Reads a whole small file through a descriptor.
std::string ReadWhole(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

// Root's folders and a member's, as on a machine: who may write a folder decides which links on
// a path are followed.
class PathWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ProcessUserId() != 0) GTEST_SKIP() << "giving folders to a member needs root";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    Folder("sys", 0755);
    Folder("sys/real", 0755);
    Folder("secret", 0700);
    Folder("member", 0755, kMemberUid);
    Folder("shared", 0775);
    Folder("closed", 0750);
    Folder("groupshut", 0705, 0, kMemberUid);  // the member's group may not pass, others may
    Folder("searchable", 0711);
    Folder("aclshut", 0755);
    ASSERT_TRUE(testing::DenyUserByAcl(Path("aclshut"), kMemberUid)) << std::strerror(errno);
    File("sys/real/file.txt", "system");
    File("secret/file.txt", "root's");
    File("member/own/file.txt", "member's");
    File("closed/file.txt", "closed");
    File("groupshut/file.txt", "group shut out");
    File("searchable/file.txt", "searchable");
    File("aclshut/file.txt", "member shut out");
    Link("sys/real", "sys/link");                       // root's, in a folder only root writes
    Link("secret", "member/link", kMemberUid);              // the member's, in its own folder
    Link("secret", "member/rootlink");                   // root's, in the member's folder
    Link("secret", "shared/link");                       // root's, in a folder the group writes
    Link("secret", "sys/memberlink", kMemberUid);           // the member's, in root's folder
  }
  std::string Path(const std::string& relative) const { return root_.path() + "/" + relative; }
  void Folder(const std::string& relative, mode_t mode, uid_t owner = 0, gid_t group = -1) {
    ASSERT_EQ(::mkdir(Path(relative).c_str(), mode), 0);
    ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
    ASSERT_EQ(::chown(Path(relative).c_str(), owner, group == gid_t(-1) ? owner : group), 0);
  }
  void File(const std::string& relative, const std::string& text) {
    testing::WriteFileOrDie(Path(relative), text);
  }
  void Link(const std::string& to, const std::string& at, uid_t owner = 0) {
    ASSERT_EQ(::symlink(Path(to).c_str(), Path(at).c_str()), 0);
    ASSERT_EQ(::lchown(Path(at).c_str(), owner, owner), 0);
  }

  testing::TempRoot root_;
};

TEST_F(PathWalkTest, OnlyLinksThatNobodyButRootCouldPlaceAreFollowed) {
  struct Case {
    const char* path;
    int error;
    const char* content;
  };
  const Case cases[] = {
      {"sys/link/file.txt", 0, "system"},
      {"member/own/file.txt", 0, "member's"},
      {"member/link/file.txt", ELOOP, nullptr},
      {"member/rootlink/file.txt", ELOOP, nullptr},  // the member may have moved it there
      {"shared/link/file.txt", ELOOP, nullptr},
      {"sys/memberlink/file.txt", ELOOP, nullptr},
      {"sys/link", ELOOP, nullptr},  // a file's own name is never followed
      {"sys/real", EISDIR, nullptr},
      {"sys/real/missing.txt", ENOENT, nullptr},
      {"sys/real/file.txt/more", ENOTDIR, nullptr},
  };
  for (const Case& c : cases) {
    int fd = -1;
    EXPECT_EQ(OpenWalkedFile(Path(c.path), &fd), c.error) << c.path;
    if (c.content != nullptr && fd >= 0) {
      EXPECT_EQ(ReadWhole(fd), c.content) << c.path;
    }
  }
  // Relative paths and paths cut short by a NUL are no paths to walk.
  int fd = -1;
  EXPECT_EQ(OpenWalkedFile("relative/file.txt", &fd), EINVAL);
  EXPECT_EQ(OpenWalkedFile(Path("sys") + std::string(1, '\0') + "/x", &fd), EINVAL);
}

TEST_F(PathWalkTest, NothingButARegularFileIsOpened) {
  ASSERT_EQ(::mkfifo(Path("sys/fifo").c_str(), 0644), 0);
  int fd = -1;
  EXPECT_EQ(OpenWalkedFile(Path("sys/fifo"), &fd), ENXIO);  // returns at once: never opened
}

TEST_F(PathWalkTest, TellsWhetherEveryFolderOnTheWayLetsEveryAccountThrough) {
  struct Case {
    const char* path;
    bool others_may_pass;
  };
  const Case cases[] = {
      {"sys/real/file.txt", true},
      {"sys/link/file.txt", true},
      {"member/own/file.txt", true},
      {"searchable/file.txt", true},
      {"secret/file.txt", false},
      {"closed/file.txt", false},
      {"groupshut/file.txt", false},  // the kernel stops the group's members there
      {"aclshut/file.txt", false},    // an ACL stops one user there
  };
  for (const Case& c : cases) {
    int fd = -1;
    bool pass = !c.others_may_pass;
    ASSERT_EQ(OpenWalkedFile(Path(c.path), &fd, &pass), 0) << c.path;
    close(fd);
    EXPECT_EQ(pass, c.others_may_pass) << c.path;
    // Held, the second open judges the way the first walked, links and all.
    HeldFolders held;
    for (int open = 0; open < 2; ++open) {
      pass = !c.others_may_pass;
      ASSERT_EQ(held.OpenFile(Path(c.path), &fd, &pass), 0) << c.path;
      close(fd);
      EXPECT_EQ(pass, c.others_may_pass) << c.path << ", open " << open;
    }
  }
  WalkOptions tell;
  tell.tell_passage = true;
  for (const Case& c : {Case{"sys/link", true}, Case{"closed", false}}) {
    WalkedFolder folder;
    ASSERT_EQ(WalkToFolder(Path(c.path), &folder, tell), 0) << c.path;
    EXPECT_EQ(folder.others_may_pass(), c.others_may_pass) << c.path;
  }
}

// Without links on the path one openat2 call reaches the folder; with one, or on a kernel
// without openat2, the walk does: either way the same folder, or the same refusal.
TEST_F(PathWalkTest, TheQuickWayAndTheWalkReachTheSameFolder) {
  WalkOptions walk;
  walk.tell_passage = true;  // only the walk can tell
  for (const char* path : {"sys/real", "sys/link", "member/own", "member/link", "secret",
                           "sys/missing", "sys/real/file.txt"}) {
    WalkedFolder quick, walked;
    const int quick_error = WalkToFolder(Path(path), &quick);
    EXPECT_EQ(quick_error, WalkToFolder(Path(path), &walked, walk)) << path;
    if (quick_error != 0) continue;
    struct stat a {}, b {};
    ASSERT_EQ(fstat(quick.fd(), &a), 0);
    ASSERT_EQ(fstat(walked.fd(), &b), 0);
    EXPECT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << path;
  }
}

// The attack: the member exchanges its folder with a link to root's folder, whose files have
// the same names, as fast as it can while root opens the files below it. The walk reads the
// member's file or nothing, never root's; the kernel's own resolution is shown reading root's.
TEST_F(PathWalkTest, AFolderExchangedWithALinkNeverLeadsElsewhere) {
  for (int i = 0; i < 20; ++i) {
    File("member/own/f" + std::to_string(i), "member's");
    File("secret/f" + std::to_string(i), "root's");
  }
  const std::string own = Path("member/own");
  const std::string link = Path("member/link");
  std::atomic<bool> stop{false};
  std::thread exchanger([&] {
    while (!stop) renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  int walked_member = 0, walked_refused = 0, kernel_root = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((walked_member == 0 || walked_refused == 0 || kernel_root == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 20; ++i) {
      const std::string path = own + "/f" + std::to_string(i);
      int fd = -1;
      const int error = OpenWalkedFile(path, &fd);
      if (error == 0) {
        const std::string text = ReadWhole(fd);
        EXPECT_EQ(text, "member's") << path;
        ++walked_member;
      } else {
        EXPECT_EQ(error, ELOOP);
        ++walked_refused;
      }
      const int kernel = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (kernel >= 0 && ReadWhole(kernel) == "root's") ++kernel_root;
    }
  }
  stop = true;
  exchanger.join();
  EXPECT_GT(walked_member, 0);
  EXPECT_GT(walked_refused, 0);
  EXPECT_GT(kernel_root, 0) << "the exchange never met an open: the test proves nothing";
}

}  // namespace
}  // namespace zarn::platform
