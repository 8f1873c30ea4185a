#include "core/key_file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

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
}

}  // namespace
}  // namespace zarn
