#include "brivane/temp_folder_room.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/file_system.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kGiB = 1024 * kMiB;

// A file system whose free space is what the test says.
class GivenSpace : public platform::ForwardingFileSystem {
 public:
  GivenSpace() : ForwardingFileSystem(platform::PosixFileSystem()) {}
  int Space(const std::string& folder, platform::SpaceInfo* info) override {
    asked = folder;
    if (error != 0) return error;
    *info = space;
    return 0;
  }
  platform::SpaceInfo space;
  int error = 0;
  std::string asked;
};

TEST(TempFolderRoomTest, ReserveIsATwentiethOfTheFileSystemAtMostOneGiB) {
  EXPECT_EQ(TempFolderReserve(100 * kMiB), 5 * kMiB);
  EXPECT_EQ(TempFolderReserve(20 * kGiB), kGiB);
  EXPECT_EQ(TempFolderReserve(2000 * kGiB), kGiB);
}

// A file fits when its room is free above the reserve and what preparations under way claimed;
// a claim given back frees its room again.
TEST(TempFolderRoomTest, ClaimsFitAboveTheReserveAndTheOtherClaims) {
  GivenSpace fs;
  platform::ScopedFileSystemOverride use(fs);
  fs.space = {5 * kMiB + 10 * kMiB, 100 * kMiB};  // 10 MiB above the 5 MiB reserve
  TempFolderRoom room("C:\\tmp\\room");
  testing::LogCapture log;

  std::optional<TempFolderRoom::Claim> first = room.Take(6 * kMiB, "C:\\a");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(fs.asked, "C:\\tmp\\room");
  EXPECT_FALSE(room.Take(4 * kMiB + 1, "C:\\sparse").has_value());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error: Not enough room in C:\\tmp\\room to prepare C:\\sparse: it "
                             "needs 4194305 bytes, 4194304 are free above the reserve of 5242880 "
                             "bytes and what is being prepared"});
  std::optional<TempFolderRoom::Claim> second = room.Take(4 * kMiB, "C:\\b");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(room.Claimed(), 10 * kMiB);
  EXPECT_TRUE(room.Take(0, "C:\\small").has_value());  // its fragments stay in memory
  first.reset();
  EXPECT_EQ(room.Claimed(), 4 * kMiB);
  EXPECT_TRUE(room.Take(6 * kMiB, "C:\\c").has_value());
  EXPECT_EQ(room.Claimed(), 4 * kMiB);

  // Less free than the reserve itself: nothing that needs the disk fits.
  fs.space = {4 * kMiB, 100 * kMiB};
  second.reset();
  log.Clear();
  EXPECT_FALSE(room.Take(1, "C:\\d").has_value());
  EXPECT_TRUE(log.Contains(", 0 are free above the reserve"));
}

TEST(TempFolderRoomTest, UnknownFreeSpaceFitsNothing) {
  GivenSpace fs;
  fs.error = EIO;
  platform::ScopedFileSystemOverride use(fs);
  TempFolderRoom room("C:\\tmp\\room");
  testing::LogCapture log;
  EXPECT_FALSE(room.Take(kMiB, "C:\\a").has_value());
  EXPECT_TRUE(log.Contains("Unable to read the free space of C:\\tmp\\room; not preparing C:\\a"));
  EXPECT_TRUE(room.Take(0, "C:\\small").has_value());
}

}  // namespace
}  // namespace zarn
