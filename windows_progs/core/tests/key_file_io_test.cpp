#include "core/key_file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using zarn::testing::ReadFileOrDie;
using zarn::testing::TempRoot;
using zarn::testing::WriteFileOrDie;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class KeyFileIoTest : public ::testing::Test {
 protected:
  std::string Windows(const std::string& name) { return *platform::ToWindowsPath(root_.Under(name)); }
  size_t FileCount() {
    size_t n = 0;
    for (auto& e : std::filesystem::directory_iterator(root_.path())) n += (void(e), 1);
    return n;
  }
  TempRoot root_;
};

TEST_F(KeyFileIoTest, WrittenWithGroupOnlyModeReplacingOnlyWhenAsked) {
  mode_t old = umask(0077);
  ASSERT_EQ(WriteKeyFile(Windows("k.dat"), Bytes("one"), false), 0);
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(root_.Under("k.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(WriteKeyFile(Windows("k.dat"), Bytes("two"), false), EEXIST);
  EXPECT_EQ(ReadFileOrDie(root_.Under("k.dat")), "one");
  ASSERT_EQ(WriteKeyFile(Windows("k.dat"), Bytes("three"), true), 0);
  EXPECT_EQ(ReadFileOrDie(root_.Under("k.dat")), "three");
  EXPECT_EQ(FileCount(), 1u);
}

class FailingRename : public platform::ForwardingFileSystem {
 public:
  using ForwardingFileSystem::ForwardingFileSystem;
  int Rename(const std::string&, const std::string&, bool) override { return EACCES; }
};

TEST_F(KeyFileIoTest, FailureLeavesNothingBehind) {
  FailingRename failing(platform::CurrentFileSystem());
  platform::ScopedFileSystemOverride use(failing);
  EXPECT_EQ(WriteKeyFile(Windows("k.dat"), Bytes("secret"), true), EACCES);
  EXPECT_EQ(FileCount(), 0u);
  EXPECT_NE(WriteKeyFile(Windows("missing/k.dat"), Bytes("secret"), true), 0);
}

TEST_F(KeyFileIoTest, PrefixOfRegularFilesOnly) {
  WriteFileOrDie(root_.Under("f"), "0123456789");
  EXPECT_EQ(ReadKeyFilePrefix(Windows("f"), 4), Bytes("0123"));
  EXPECT_EQ(ReadKeyFilePrefix(Windows("f"), 100), Bytes("0123456789"));
  EXPECT_FALSE(ReadKeyFilePrefix(Windows("missing"), 4).has_value());
  EXPECT_FALSE(ReadKeyFilePrefix(*platform::ToWindowsPath(root_.path()), 4).has_value());
  std::filesystem::create_symlink(root_.Under("f"), root_.Under("link"));
  EXPECT_FALSE(ReadKeyFilePrefix(Windows("link"), 4).has_value());
  ASSERT_EQ(mkfifo(root_.Under("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadKeyFilePrefix(Windows("fifo"), 4).has_value());  // and does not block
  // A second link is a name for someone else's file; a file the user chose is read all the same.
  ASSERT_EQ(link(root_.Under("f").c_str(), root_.Under("hard").c_str()), 0);
  EXPECT_FALSE(ReadKeyFilePrefix(Windows("hard"), 4).has_value());
  EXPECT_FALSE(ReadKeyFilePrefix(Windows("f"), 4).has_value());
  EXPECT_EQ(ReadKeyFilePrefix(Windows("hard"), 4, KeyFileLinks::kAny), Bytes("0123"));
}

// A clock whose next sleep runs a step first: what another process does while one waits.
class StepClock : public platform::FakeClock {
 public:
  std::function<void()> step;
  void SleepMs(int64_t ms) override {
    if (step) std::exchange(step, nullptr)();
    FakeClock::SleepMs(ms);
  }
};

// Reads and in-place writes meet under the file's lock, so no one reads half of one key and half
// of another; a lock held past the wait holds no reader up for good.
class KeyFileLockTest : public KeyFileIoTest {
 protected:
  void SetUp() override {
    WriteFileOrDie(root_.Under("k"), "old key, the longer");
    ASSERT_EQ(chmod(root_.Under("k").c_str(), 0660), 0);
    other_ = open(root_.Under("k").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(other_, 0);
  }
  void TearDown() override { close(other_); }
  // What another process's rewrite does under its lock.
  void OtherWrites(const std::string& key) {
    ASSERT_EQ(pwrite(other_, key.data(), key.size(), 0), static_cast<ssize_t>(key.size()));
    ASSERT_EQ(ftruncate(other_, static_cast<off_t>(key.size())), 0);
  }

  StepClock clock_;
  platform::ScopedClockOverride use_clock_{clock_};
  int other_ = -1;
};

TEST_F(KeyFileLockTest, AReadWaitsForAWritersLock) {
  ASSERT_EQ(flock(other_, LOCK_EX), 0);
  clock_.step = [&] {
    OtherWrites("new key");
    flock(other_, LOCK_UN);
  };
  EXPECT_EQ(ReadKeyFilePrefix(Windows("k"), 100), Bytes("new key"));
  // Held past the wait: read as it is.
  ASSERT_EQ(flock(other_, LOCK_EX), 0);
  const int64_t slept = clock_.TotalSleptMs();
  EXPECT_EQ(ReadKeyFilePrefix(Windows("k"), 100), Bytes("new key"));
  EXPECT_GE(clock_.TotalSleptMs() - slept, kKeyFileLockWaitMs);
  // A file the group may not write is never rewritten in place: read at once.
  ASSERT_EQ(chmod(root_.Under("k").c_str(), 0640), 0);
  const int64_t before = clock_.TotalSleptMs();
  EXPECT_EQ(ReadKeyFilePrefix(Windows("k"), 100), Bytes("new key"));
  EXPECT_EQ(clock_.TotalSleptMs(), before);
}

// Another member's file in the sticky folder cannot be replaced (the rename's EPERM): it is
// written in place, only while no one reads it, and only where no one else could read the key.
TEST_F(KeyFileLockTest, AFileThatCannotBeReplacedIsRewrittenInPlaceUnderTheLock) {
  class StickyFolder : public platform::ForwardingFileSystem {
   public:
    using ForwardingFileSystem::ForwardingFileSystem;
    int Rename(const std::string&, const std::string&, bool) override { return EPERM; }
  } sticky(platform::CurrentFileSystem());
  platform::ScopedFileSystemOverride use(sticky);
  ASSERT_EQ(flock(other_, LOCK_SH), 0);  // a reader at work
  clock_.step = [&] {
    EXPECT_EQ(ReadFileOrDie(root_.Under("k")), "old key, the longer");
    flock(other_, LOCK_UN);
  };
  ASSERT_EQ(WriteKeyFile(Windows("k"), Bytes("short"), true, KeyFileReaders::kGroupWriters), 0);
  EXPECT_EQ(ReadFileOrDie(root_.Under("k")), "short");
  EXPECT_EQ(FileCount(), 1u);
  // Only the members' key is theirs to write so; only with replace.
  EXPECT_EQ(WriteKeyFile(Windows("k"), Bytes("x"), true, KeyFileReaders::kGroup), EPERM);
  EXPECT_EQ(WriteKeyFile(Windows("k"), Bytes("x"), false, KeyFileReaders::kGroupWriters), EPERM);
  // A reader that keeps its lock makes the write fail, not wait for good.
  ASSERT_EQ(flock(other_, LOCK_SH), 0);
  EXPECT_EQ(WriteKeyFile(Windows("k"), Bytes("x"), true, KeyFileReaders::kGroupWriters), EWOULDBLOCK);
  flock(other_, LOCK_UN);
  // A file others may read, or a link, is never written.
  ASSERT_EQ(chmod(root_.Under("k").c_str(), 0664), 0);
  EXPECT_EQ(WriteKeyFile(Windows("k"), Bytes("x"), true, KeyFileReaders::kGroupWriters), EPERM);
  WriteFileOrDie(root_.Under("elsewhere"), "theirs");
  std::filesystem::create_symlink(root_.Under("elsewhere"), root_.Under("link"));
  EXPECT_EQ(WriteKeyFile(Windows("link"), Bytes("x"), true, KeyFileReaders::kGroupWriters), ELOOP);
  EXPECT_EQ(ReadFileOrDie(root_.Under("k")), "short");
  EXPECT_EQ(ReadFileOrDie(root_.Under("elsewhere")), "theirs");
}

}  // namespace
}  // namespace zarn
