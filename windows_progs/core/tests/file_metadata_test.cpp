/*
 * Tests ApplyFileMetadata, which takes a Windows-form path, a set of attribute bits and two times
 * and applies them to one file. Each test makes files under a temporary root with MakeFile, calls
 * ApplyFileMetadata, then reads the result back through Stat on the current file system. It also
 * checks the lines LogCapture collected. A forwarding file system that refuses mode and time
 * changes is swapped in to show that each failed step is logged and the next step still runs.
 */
#include "core/file_metadata.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/file_system.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

class FileMetadataTest : public ::testing::Test {
 protected:
  // A file with mode 0644 and both times at 1000; gives its Windows-form path.
  std::string MakeFile(const std::string& name) {
    std::string posix = root_.Under(name);
    testing::WriteFileOrDie(posix, "content");
    fs::permissions(posix, fs::perms(0644));
    platform::FileTimes times;
    times.access_time = 1000;
    times.modification_time = 1000;
    // Dereferences the conversion result without a check, so the name must give a path under the
    // temporary root that converts to Windows form.
    std::string path = *platform::ToWindowsPath(posix);
    EXPECT_EQ(platform::CurrentFileSystem().SetTimes(path, times, true), 0);
    return path;
  }
  platform::FileInfo Info(const std::string& path) {
    platform::FileInfo info;
    // EXPECT_EQ does not stop the test, so a failed Stat still returns the default-filled info and
    // the comparisons that follow fail too.
    EXPECT_EQ(platform::CurrentFileSystem().Stat(path, false, &info), 0);
    return info;
  }

  testing::TempRoot root_;
  testing::LogCapture log_;
};

TEST_F(FileMetadataTest, ReadOnlyAndLastWriteTime) {
  struct Case {
    uint32_t attributes;
    uint32_t mode;
  };
  // Bit 0x1 decides the mode: 0x21 gives 0444 with the write bits cleared, while 0x20, 0x2106 and
  // 0x10020 lack that bit and leave 0644.
  const Case cases[] = {{0x21, 0444}, {0x20, 0644}, {0x2106, 0644}, {0x10000 | 0x20, 0644}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attributes);
    std::string path = MakeFile("f" + std::to_string(n++));
    // The fourth argument becomes the modification time; the third leaves no trace, since the
    // access time set by MakeFile stays at 1000.
    ApplyFileMetadata(path, c.attributes, 1130000000, 1140000000);
    platform::FileInfo info = Info(path);
    EXPECT_EQ(info.mode, c.mode);
    EXPECT_EQ(info.modification_time, 1140000000);
    EXPECT_EQ(info.access_time, 1000);
  }
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(FileMetadataTest, MissingTargetOrLinkIsNotTouched) {
  std::string missing = *platform::ToWindowsPath(root_.Under("missing"));
  // The Linux errno values show up in the log: 2 (ENOENT) for the missing file, and 40 (ELOOP) for
  // the link, because the link is not followed.
  ApplyFileMetadata(missing, 1, 0, 5);
  std::string target = MakeFile("target");
  std::string link = *platform::ToWindowsPath(root_.Under("link"));
  fs::create_symlink(root_.Under("target"), root_.Under("link"));
  ApplyFileMetadata(link, 1, 0, 5);
  // The target keeps the mode and time MakeFile gave it, so nothing was applied through the link.
  EXPECT_EQ(Info(target).mode, 0644u);
  EXPECT_EQ(Info(target).modification_time, 1000);
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Error: Unable to open file to set metadata for " + missing + ": 2",
                              "Error: Unable to open file to set metadata for " + link + ": 40"}));
}

// Forwards everything to the POSIX file system except SetMode, which always fails with EPERM, and
// SetTimes, which fails with EACCES while fail_times is set.
class FailingFileSystem : public platform::ForwardingFileSystem {
 public:
  FailingFileSystem() : ForwardingFileSystem(platform::PosixFileSystem()) {}
  int SetMode(const std::string&, uint32_t) override { return EPERM; }
  int SetTimes(const std::string& path, const platform::FileTimes& times, bool follow) override {
    return fail_times ? EACCES : ForwardingFileSystem::SetTimes(path, times, follow);
  }
  bool fail_times = false;
};

TEST_F(FileMetadataTest, FailedAttributesStillSetTheTimes) {
  std::string path = MakeFile("f");
  FailingFileSystem failing;
  platform::ScopedFileSystemOverride use(failing);
  ApplyFileMetadata(path, 1, 0, 7777);
  // The refused mode change did not stop the time change: 7777 was written.
  EXPECT_EQ(Info(path).modification_time, 7777);
  failing.fail_times = true;
  ApplyFileMetadata(path, 1, 0, 8888);
  // Both calls log the EPERM (1) attribute failure first; only the second also logs EACCES (13)
  // for the timestamps.
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Error: Unable to set file attributes for " + path + ": 1",
                              "Error: Unable to set file attributes for " + path + ": 1",
                              "Error: Unable to update timestamps for " + path + ": 13"}));
}

}  // namespace
}  // namespace zarn
