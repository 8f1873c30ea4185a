/*
 * Tests WriteFilterList, which writes the watched folders into zarn.flt under the Windows folder
 * as UTF-16 lines naming volume device paths. It also tests the NT-path helpers of the filter
 * device. FakeVolumes is installed from kMountInfo for each test, so only folders on a volume with
 * a device in the volume map make it into the list.
 */
#include "core/filter_list.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/filter_device.h"
#include "core/install_paths.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/volumes.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// "/" is a fixed volume; /media/usb is not (no device in the volume map).
constexpr char kMountInfo[] =
    "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "41 27 0:50 / /media/usb rw - tmpfs tmpfs rw\n";

class FilterListTest : public ::testing::Test {
 protected:
  // The folder that holds the list must exist before anything can be written there.
  void SetUp() override { std::filesystem::create_directories(platform::WindowsFolder()); }
  std::string ListFile() const { return platform::WindowsFolder() + "/zarn.flt"; }

  testing::TempRoot root_;
  platform::FakeVolumes volumes_{kMountInfo};
  platform::ScopedVolumesOverride use_{volumes_};
};

TEST_F(FilterListTest, WritesOneUtf16LineForEachFolderOnAFixedVolume) {
  // No filter runs here: the list is written, the reload fails.
  EXPECT_FALSE(WriteFilterList({"C:\\home\\alice", "C:\\media\\usb\\docs", "C:\\srv\\data"}));
  std::vector<uint8_t> expected = platform::EncodeUtf16Le(
      "\\Device\\HarddiskVolume1:\\home\\alice\n\\Device\\HarddiskVolume1:\\srv\\data\n");
  EXPECT_EQ(testing::ReadFileOrDie(ListFile()), std::string(expected.begin(), expected.end()));
  struct stat st {};
  ASSERT_EQ(stat(ListFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // The list is written through a ".tmp" file that is not left behind.
  EXPECT_NE(stat((ListFile() + ".tmp").c_str(), &st), 0);
}

TEST_F(FilterListTest, KeepsTheOldListWhenTheTemporaryFileCannotBeWritten) {
  testing::WriteFileOrDie(ListFile(), "old");
  // A directory in the place of the temporary file makes its write fail, and the existing list
  // must stay as it was.
  std::filesystem::create_directories(ListFile() + ".tmp");
  EXPECT_FALSE(WriteFilterList({"C:\\home\\alice"}));
  EXPECT_EQ(testing::ReadFileOrDie(ListFile()), "old");
}

TEST(FilterDeviceTest, NtPathForm) {
  EXPECT_EQ(ToNtPath("C:\\Data\\filter_raw.log"), "\\??\\C:\\Data\\filter_raw.log");
  EXPECT_EQ(ToNtPath("\\??\\C:\\x"), "\\??\\C:\\x");
  EXPECT_EQ(StripNtPrefix("\\??\\C:\\Data\\filter_raw.log"), "C:\\Data\\filter_raw.log");
  EXPECT_EQ(StripNtPrefix("C:\\Data\\filter_raw.log"), "C:\\Data\\filter_raw.log");
}

}  // namespace
}  // namespace zarn
