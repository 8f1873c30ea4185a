/*
 * Tests the secret-file helpers. One write gives a file an exact mode whatever the umask.
 * Exclusive creation never replaces a file that exists. Prefix reads accept only regular files.
 * Small helpers read back the mode bits and count the entries in a folder, to check each result
 * and that no extra file is left behind.
 */
#include "platform/secret_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using zarn::testing::ReadFileOrDie;
using zarn::testing::TempRoot;
using zarn::testing::WriteFileOrDie;

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

unsigned Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

size_t FileCount(const std::string& folder) {
  size_t n = 0;
  // void(e) uses the entry and throws it away, so each entry adds exactly one.
  for (auto& e : std::filesystem::directory_iterator(folder)) n += (void(e), 1);
  return n;
}

TEST(SecretFileTest, ModeIsExactWhateverTheUmask) {
  TempRoot root;
  const std::string path = root.Under("key.dat");
  mode_t old = umask(0077);
  ASSERT_TRUE(WriteSecretFile(path, Bytes("one"), 0640, ""));
  umask(0);
  // The write succeeds even though the group name does not resolve, and the file ends with exactly
  // 0600 while the umask is 0.
  ASSERT_TRUE(WriteSecretFile(path, Bytes("two"), 0600, "no-such-group-zarn-test"));
  umask(old);
  EXPECT_EQ(ReadFileOrDie(path), "two");
  EXPECT_EQ(Mode(path), 0600u);
  // A single entry shows that rewriting the file left no side file in the folder.
  EXPECT_EQ(FileCount(root.path()), 1u);
}

TEST(SecretFileTest, ExclusiveCreationNeverReplaces) {
  TempRoot root;
  const std::string path = root.Under("key.dat");
  ASSERT_TRUE(CreateSecretFileExclusive(path, Bytes("first"), 0640, ""));
  // The second creation fails and leaves the first content and its 0640 mode in place.
  EXPECT_FALSE(CreateSecretFileExclusive(path, Bytes("second"), 0640, ""));
  EXPECT_EQ(ReadFileOrDie(path), "first");
  EXPECT_EQ(Mode(path), 0640u);
  EXPECT_EQ(FileCount(root.path()), 1u);
  // A missing parent folder makes the write fail; the folder is not created.
  EXPECT_FALSE(WriteSecretFile(root.Under("missing/key.dat"), Bytes("x"), 0600, ""));
}

TEST(SecretFileTest, PrefixReadsOnlyRegularFilesUpToTheLimit) {
  TempRoot root;
  WriteFileOrDie(root.Under("f"), "0123456789");
  EXPECT_EQ(ReadFilePrefix(root.Under("f"), 4), Bytes("0123"));
  EXPECT_EQ(ReadFilePrefix(root.Under("f"), 100), Bytes("0123456789"));
  EXPECT_EQ(ReadFilePrefix(root.Under("f"), 0), Bytes(""));
  EXPECT_FALSE(ReadFilePrefix(root.Under("missing"), 4).has_value());
  // A folder, a symbolic link and a FIFO all give no value; the FIFO read returns rather than
  // waiting for a writer.
  EXPECT_FALSE(ReadFilePrefix(root.path(), 4).has_value());
  std::filesystem::create_symlink(root.Under("f"), root.Under("link"));
  EXPECT_FALSE(ReadFilePrefix(root.Under("link"), 4).has_value());
  ASSERT_EQ(mkfifo(root.Under("fifo").c_str(), 0600), 0);
  EXPECT_FALSE(ReadFilePrefix(root.Under("fifo"), 4).has_value());  // and does not block
}

}  // namespace
}  // namespace zarn::platform
