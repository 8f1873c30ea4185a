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
#include <functional>
#include <string>
#include <thread>

#include "platform/file_system.h"
#include "platform/folder_passage.h"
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

// Whether others may pass is judged at each open for every folder on the way as it is then,
// however long the folders have been held and whatever was remembered of them: closing any of
// them shows at the next open, and opening it again too. With room for fewer folders than the
// way has, the way is walked again from "/" instead.
TEST_F(HeldFoldersTest, PassageIsJudgedAtEachOpenForEveryFolderOnTheWay) {
  Folder("up", 0755);
  Folder("up/mid", 0755);
  Folder("up/mid/own", 0755);
  File("up/mid/own/f", "x");
  // What is remembered of a folder is trusted only once its last change lies a second back:
  // let the first opens remember it, so that the changes below have to show through that.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  using Change = std::function<bool(const std::string&)>;
  auto bits = [](mode_t mode) -> Change {
    return [mode](const std::string& path) { return ::chmod(path.c_str(), mode) == 0; };
  };
  const Change deny = [](const std::string& path) {
    return testing::DenyUserByAcl(path, kHeldMemberUid);
  };
  const Change undeny = [](const std::string& path) {
    return ::removexattr(path.c_str(), "system.posix_acl_access") == 0;
  };
  struct Case {
    const char* folder;
    const char* change;
    Change close;
    Change reopen;
  };
  const Case cases[] = {
      {"up", "0700", bits(0700), bits(0755)},  // two folders above the file's own
      {"up", "0705", bits(0705), bits(0755)},  // its group's members may not pass
      {"up", "an ACL", deny, undeny},
      {"up/mid", "0750", bits(0750), bits(0755)},
      {"up/mid/own", "0700", bits(0700), bits(0755)},
      {"up/mid/own", "an ACL", deny, undeny},
  };
  for (size_t capacity : {HeldFolders::kDefaultCapacity, size_t{2}}) {
    HeldFolders held(capacity);
    auto passage = [&] {
      int fd = -1;
      bool pass = false;
      FolderRef folder;
      EXPECT_EQ(held.OpenFile(Path("up/mid/own/f"), &fd, &pass, &folder), 0);
      close(fd);
      // Asked again after the open (as after a read), the way tells the same.
      EXPECT_EQ(folder && WayLetsEveryoneThroughNow(*folder, Path("up/mid/own")), pass);
      return pass;
    };
    struct statx s {};
    ASSERT_EQ(held.StatEntry(Path("up/mid/own/f"), STATX_SIZE, &s), 0);  // a scan's look first
    EXPECT_TRUE(passage());
    EXPECT_TRUE(passage());
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.folder) + " given " + c.change + ", room for " +
                   std::to_string(capacity));
      if (!c.close(Path(c.folder))) {
        ASSERT_EQ(errno, ENOTSUP) << "no ACLs here: the ACL cases are left out";
        continue;
      }
      EXPECT_FALSE(passage());
      // A look that tells nothing of passage changes nothing of it.
      EXPECT_EQ(held.StatEntry(Path("up/mid/own/f"), STATX_SIZE, &s), 0);
      EXPECT_FALSE(passage());
      ASSERT_TRUE(c.reopen(Path(c.folder)));
      EXPECT_TRUE(passage());
    }
  }
  // A folder on the way moved into a closed one: what is held below it is not judged by the way
  // it came, nor read; the path is walked again and leads to what stands there now. Asked again
  // after the move, the way of the folder a file was read in tells that it is closed.
  HeldFolders held;
  int fd = -1;
  bool pass = false;
  FolderRef moved;
  ASSERT_EQ(held.OpenFile(Path("up/mid/own/f"), &fd, &pass, &moved), 0);
  EXPECT_EQ(ReadAll(fd), "x");
  EXPECT_TRUE(pass);
  Folder("closed", 0700);
  ASSERT_EQ(::rename(Path("up/mid").c_str(), Path("closed/mid").c_str()), 0);
  EXPECT_FALSE(WayLetsEveryoneThroughNow(*moved, Path("up/mid/own")));
  EXPECT_EQ(held.OpenFile(Path("up/mid/own/f"), &fd, &pass), ENOENT);
  File("up/mid/own/f", "new");
  ASSERT_EQ(held.OpenFile(Path("up/mid/own/f"), &fd, &pass), 0);
  EXPECT_EQ(ReadAll(fd), "new");
  EXPECT_TRUE(pass);
  EXPECT_FALSE(WayLetsEveryoneThroughNow(*moved, Path("up/mid/own")));  // another stands there
}

// A walk again from "/" (after an answer through held folders that told nothing usable) goes
// on from the folders held on its way that are the same folders reached the same way: the ways
// of the folders held below them stay whole, and their files' passage is judged from there.
TEST_F(HeldFoldersTest, AWalkAgainFromTheTopGoesOnFromTheSameHeldFolders) {
  File("up/a/f", "a");
  File("up/b/f", "b");
  HeldFolders held;
  EXPECT_EQ(Read(held, "up/b/f"), "b");
  FolderRef up, b;
  ASSERT_EQ(held.Reach(Path("up"), &up, true), 0);
  ASSERT_EQ(held.Reach(Path("up/b"), &b, true), 0);
  int fd = -1;
  bool pass = false;
  EXPECT_EQ(held.OpenFile(Path("up/a/missing"), &fd, &pass), ENOENT);  // asked again from "/"
  FolderRef again;
  ASSERT_EQ(held.Reach(Path("up"), &again, true), 0);
  EXPECT_EQ(again.get(), up.get());
  ASSERT_EQ(held.Reach(Path("up/b"), &again, true), 0);
  EXPECT_EQ(again.get(), b.get());
  EXPECT_TRUE(JudgeWayNow(*b) == WayPassage::kOpen);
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
