#include "platform/held_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/user_identity.h"
#include "platform/windows_path.h"
#include "support/access_acl_writer.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr uid_t kHeldMemberUid = 65534;

// What the open file holds (the descriptor is closed).
std::string ReadAll(int fd) {
  const std::string text = testing::ReadFileOrDie("/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return text;
}

size_t OpenDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

class HeldFoldersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ProcessUserId() != 0) GTEST_SKIP() << "giving folders to a member needs root";
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  }
  std::string Path(const std::string& relative) const { return root_.path() + "/" + relative; }
  void Folder(const std::string& relative, mode_t mode, uid_t owner = 0) {
    std::filesystem::create_directories(Path(relative));
    ASSERT_EQ(::chmod(Path(relative).c_str(), mode), 0);
    ASSERT_EQ(::chown(Path(relative).c_str(), owner, owner), 0);
  }
  void File(const std::string& relative, const std::string& text) {
    testing::WriteFileOrDie(Path(relative), text);
    ASSERT_EQ(::chmod(Path(relative).c_str(), 0644), 0);
  }
  std::string Read(HeldFolders& held, const std::string& relative) {
    int fd = -1;
    const int error = held.OpenFile(Path(relative), &fd);
    return error == 0 ? ReadAll(fd) : "error " + std::to_string(error);
  }

  testing::TempRoot root_;
};

TEST_F(HeldFoldersTest, HoldsTheFoldersOnTheWayWithinItsBound) {
  for (int i = 0; i < 40; ++i) File("a/b/c" + std::to_string(i) + "/f", "x");
  const size_t before = OpenDescriptors();
  HeldFolders held(8);
  for (int i = 0; i < 40; ++i) {
    struct statx s {};
    ASSERT_EQ(held.StatEntry(Path("a/b/c" + std::to_string(i) + "/f"), STATX_SIZE, &s), 0);
    EXPECT_LE(held.Count(), 8u);
    EXPECT_LE(OpenDescriptors(), before + 8);
  }
  held.Clear();
  EXPECT_EQ(held.Count(), 0u);
  EXPECT_EQ(OpenDescriptors(), before);
  // Nothing held at all: each call walks afresh.
  HeldFolders none(0);
  EXPECT_EQ(Read(none, "a/b/c0/f"), "x");
  EXPECT_EQ(none.Count(), 0u);
}

// A held folder is what stood at its path when it was reached. One removed or replaced since
// never makes a file look gone: such an answer is asked again from "/".
TEST_F(HeldFoldersTest, AFolderRemovedOrReplacedSinceNeverMakesAFileLookGone) {
  File("docs/sub/a.txt", "first");
  HeldFolders held;
  EXPECT_EQ(Read(held, "docs/sub/a.txt"), "first");
  std::filesystem::remove_all(Path("docs/sub"));
  File("docs/sub/a.txt", "second");
  EXPECT_EQ(Read(held, "docs/sub/a.txt"), "second");
  struct statx s {};
  std::filesystem::rename(Path("docs"), Path("old"));
  File("docs/sub/b.txt", "b");
  EXPECT_EQ(held.StatEntry(Path("docs/sub/b.txt"), STATX_SIZE, &s), 0);
  int listing = -1;
  std::filesystem::remove_all(Path("docs"));
  EXPECT_EQ(held.OpenListing(Path("docs/sub"), &listing), ENOENT);
  EXPECT_EQ(held.StatEntry(Path("docs/sub/b.txt"), STATX_SIZE, &s), ENOENT);
  // What a folder is known to have become is let go at once.
  File("new/c.txt", "c");
  EXPECT_EQ(Read(held, "new/c.txt"), "c");
  std::filesystem::rename(Path("new"), Path("gone"));
  File("new/c.txt", "again");
  held.Forget(Path("new"));
  EXPECT_EQ(Read(held, "new/c.txt"), "again");
}

// Whether others may pass: the file's own folder as it is at the open; the folders above it as
// they were when reached, until RefreshPassage.
TEST_F(HeldFoldersTest, PassageOfTheOwnFolderAtTheOpenOfTheOthersWhenReached) {
  Folder("up", 0755);
  Folder("up/own", 0755);
  File("up/own/f", "x");
  HeldFolders held;
  auto passage = [&] {
    int fd = -1;
    bool pass = false;
    EXPECT_EQ(held.OpenFile(Path("up/own/f"), &fd, &pass), 0);
    close(fd);
    return pass;
  };
  EXPECT_TRUE(passage());
  ASSERT_EQ(::chmod(Path("up/own").c_str(), 0700), 0);
  EXPECT_FALSE(passage());
  ASSERT_EQ(::chmod(Path("up/own").c_str(), 0755), 0);
  EXPECT_TRUE(passage());
  if (testing::DenyUserByAcl(Path("up/own"), kHeldMemberUid)) {
    EXPECT_FALSE(passage());  // the bits let everyone through, the ACL does not
    ASSERT_EQ(::removexattr(Path("up/own").c_str(), "system.posix_acl_access"), 0);
    EXPECT_TRUE(passage());
  }
  ASSERT_EQ(::chmod(Path("up").c_str(), 0700), 0);
  EXPECT_TRUE(passage());
  held.RefreshPassage();
  EXPECT_FALSE(passage());
  // A look that needs no passage leaves what is known of it as it is.
  struct statx s {};
  EXPECT_EQ(held.StatEntry(Path("up/own/f"), STATX_SIZE, &s), 0);
  EXPECT_FALSE(passage());
}

// The attack of path_walk_test, against folders held between the opens: the member exchanges
// its folder with a link to root's as fast as it can. Whatever is held, and whenever it is let
// go, only the member's files are ever read.
TEST_F(HeldFoldersTest, AFolderExchangedWithALinkNeverLeadsElsewhere) {
  Folder("secret", 0700);
  Folder("member", 0755, kHeldMemberUid);
  Folder("member/own", 0755, kHeldMemberUid);
  for (int i = 0; i < 20; ++i) {
    File("member/own/f" + std::to_string(i), "member's");
    File("secret/f" + std::to_string(i), "root's");
  }
  ASSERT_EQ(::symlink(Path("secret").c_str(), Path("member/link").c_str()), 0);
  ASSERT_EQ(::lchown(Path("member/link").c_str(), kHeldMemberUid, kHeldMemberUid), 0);
  const std::string own = Path("member/own");
  const std::string link = Path("member/link");
  std::atomic<bool> stop{false};
  std::thread exchanger([&] {
    while (!stop) renameat2(AT_FDCWD, own.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE);
  });
  HeldFolders held;
  int member = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((member == 0 || refused == 0) && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 20; ++i) {
      const std::string path = own + "/f" + std::to_string(i);
      int fd = -1;
      const int error = held.OpenFile(path, &fd);
      if (error == 0) {
        EXPECT_EQ(ReadAll(fd), "member's") << path;
        ++member;
      } else {
        EXPECT_EQ(error, ELOOP);
        ++refused;
      }
      struct statx s {};
      if (held.StatEntry(path, STATX_SIZE, &s) == 0) {
        EXPECT_EQ(s.stx_size, 8u) << path;
      }
    }
    held.Clear();
  }
  stop = true;
  exchanger.join();
  EXPECT_GT(member, 0);
  EXPECT_GT(refused, 0);
}

// A member exchanges a file with a FIFO under its name as fast as it can while root opens the
// file through held folders: only the file is ever opened. A writer waiting for a reader of the
// FIFO would be released by any open of it; it still waits at the end.
TEST_F(HeldFoldersTest, AFifoExchangedWithAFileIsNeverOpened) {
  Folder("member", 0755, kHeldMemberUid);
  File("member/data", "file's");
  ASSERT_EQ(::mkfifo(Path("member/fifo").c_str(), 0666), 0);
  const std::string data = Path("member/data");
  const std::string fifo = Path("member/fifo");
  // The writer's own name for the FIFO stays out of the exchange: through the exchanged names it
  // could open the regular file, and seem let go by a reader that never was.
  const std::string writer_name = Path("member/fifo-writer");
  ASSERT_EQ(::link(fifo.c_str(), writer_name.c_str()), 0);
  std::atomic<bool> writer_released{false};
  std::thread writer([&] {
    const int fd = open(writer_name.c_str(), O_WRONLY | O_CLOEXEC);  // waits for a reader
    writer_released = true;
    if (fd >= 0) close(fd);
  });
  std::atomic<bool> stop{false};
  std::thread exchanger([&] {
    while (!stop) renameat2(AT_FDCWD, data.c_str(), AT_FDCWD, fifo.c_str(), RENAME_EXCHANGE);
  });
  HeldFolders held;
  int opened = 0, refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((opened == 0 || refused == 0) && std::chrono::steady_clock::now() < deadline) {
    for (const std::string& path : {data, fifo}) {
      int fd = -1;
      const int error = held.OpenFile(path, &fd);
      if (error == 0) {
        EXPECT_EQ(ReadAll(fd), "file's") << path;
        ++opened;
      } else {
        EXPECT_EQ(error, ENXIO) << path;
        ++refused;
      }
    }
  }
  stop = true;
  exchanger.join();
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  EXPECT_FALSE(writer_released);
  // Whichever name the FIFO has now, a reader of it lets the writer go.
  while (!writer_released) {
    for (const std::string& path : {data, fifo}) {
      const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  writer.join();
}

// The folders a backup run holds as root never serve a thread that works as a user: the user's
// own rights decide each step.
TEST_F(HeldFoldersTest, ARunsFoldersNeverServeAThreadWorkingAsAUser) {
  std::optional<UserIdentity> member = LookUpUserIdentity(kHeldMemberUid);
  if (!member) GTEST_SKIP() << "no account with uid 65534";
  Folder("closed", 0700);
  File("closed/inside/f.txt", "root's");
  const std::string path = *ToWindowsPath(Path("closed/inside/f.txt"));
  HeldFolderScope scope;
  FileSystem& fs = PosixFileSystem();
  FileInfo info;
  ASSERT_EQ(fs.StatWalked(path, &info), 0);
  std::thread as_member([&] {
    ScopedFileIdentity identity(*member);
    ASSERT_TRUE(identity.ok());
    EXPECT_EQ(fs.StatWalked(path, &info), EACCES);
    std::vector<DirEntry> entries;
    EXPECT_EQ(fs.ListFolderWalked(*ToWindowsPath(Path("closed/inside")), &entries), EACCES);
  });
  as_member.join();
  EXPECT_EQ(fs.StatWalked(path, &info), 0);
}

}  // namespace
}  // namespace zarn::platform
