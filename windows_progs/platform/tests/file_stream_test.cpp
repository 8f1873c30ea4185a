/*
 * Tests OpenFileStream, which opens a Windows-form path as a stdio FILE, together with locking and
 * truncating such a stream. Failures return nullptr with errno set, an explicit create mode is
 * applied exactly, append mode writes at the current end of the file, and "w+" empties an existing
 * file but keeps its mode.
 */
#include "platform/file_stream.h"

#include <sys/stat.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

TEST(FileStreamTest, ModesCreationAndTruncation) {
  testing::TempRoot root;
  std::string path = *ToWindowsPath(root.Under("log"));
  errno = 0;
  // A missing file opened with "r" gives ENOENT; a relative Windows path gives EINVAL.
  EXPECT_EQ(OpenFileStream(path, "r", FileOwner::kProcess), nullptr);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(OpenFileStream("relative\\log", "a", FileOwner::kProcess), nullptr);
  EXPECT_EQ(errno, EINVAL);

  mode_t old_mask = umask(077);
  FILE* a = OpenFileStream(path, "a", FileOwner::kProcess, 0660);
  umask(old_mask);
  ASSERT_NE(a, nullptr);
  struct stat st {};
  ASSERT_EQ(stat(root.Under("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // exact, whatever the umask
  std::fputs("one\ntwo\n", a);
  ASSERT_TRUE(LockFileStream(a, StreamLock::kExclusive));
  // Cutting "one\ntwo\n" to 4 bytes keeps "one\n", so the next append lands right after it.
  ASSERT_TRUE(TruncateFileStream(a, 4));
  ASSERT_TRUE(LockFileStream(a, StreamLock::kUnlock));
  std::fputs("three\n", a);  // appends at the new end
  std::fclose(a);
  EXPECT_EQ(testing::ReadFileOrDie(root.Under("log")), "one\nthree\n");

  FILE* w = OpenFileStream(path, "w+", FileOwner::kProcess);
  ASSERT_NE(w, nullptr);
  std::fclose(w);
  EXPECT_EQ(testing::ReadFileOrDie(root.Under("log")), "");
  ASSERT_EQ(stat(root.Under("log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);  // an existing file keeps its mode
}

}  // namespace
}  // namespace zarn::platform
