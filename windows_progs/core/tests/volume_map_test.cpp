/*
 * Tests the mapping between Windows-form paths on C: and volume device names, which
 * EnumerateMountPoints builds from a fake mount table installed through a scoped volumes override.
 * The fixture enumerates kMountInfo once, so every test starts from the same map, and some tests
 * install another table and enumerate again. The expectations make splitting pick the deepest
 * mount point that contains the path, and make joining go through the device's last mount point.
 * Mounts that are not fixed volumes split with an empty device.
 */
#include "core/volume_map.h"

#include <gtest/gtest.h>

#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// Mount table lines: the root ext4 mount, one device (8:17) mounted at both /mnt/data and
// /srv/data, and the proc and nfs4 mounts, which the tests expect to have no device.
constexpr char kMountInfo[] =
    "21 27 0:20 / /proc rw - proc proc rw\n"
    "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
    "40 27 8:17 / /mnt/data rw - ext4 /dev/sdb1 rw\n"
    "41 27 8:17 / /srv/data rw - ext4 /dev/sdb1 rw\n"
    "45 27 0:50 / /mnt/share rw - nfs4 srv:/export rw\n";

const std::string kRoot = "\\Device\\HarddiskVolume1";
const std::string kData = "\\Device\\HarddiskVolume2";

class VolumeMapTest : public ::testing::Test {
 protected:
  // The body runs after all members exist, so the enumeration reads the fake table through use_,
  // which is declared after volumes_ and so is built after it and destroyed before it.
  VolumeMapTest() { EnumerateMountPoints(); }
  testing::TempRoot root_;
  platform::FakeVolumes volumes_{kMountInfo};
  platform::ScopedVolumesOverride use_{volumes_};
};

TEST_F(VolumeMapTest, SplitsPathsIntoDeviceAndPathOnVolume) {
  struct Case {
    const char* path;
    VolumePath expected;
  };
  const Case cases[] = {
      {"C:", {kRoot, "\\"}},
      {"C:\\", {kRoot, "\\"}},
      {"C:\\etc\\hosts", {kRoot, "\\etc\\hosts"}},
      {"C:\\mnt\\data", {kData, "\\"}},
      {"C:\\mnt\\data\\", {kData, "\\"}},
      {"C:\\mnt\\data\\docs\\a.txt", {kData, "\\docs\\a.txt"}},
      {"C:\\srv\\data\\b", {kData, "\\b"}},
      {"C:\\mnt\\database\\c", {kRoot, "\\mnt\\database\\c"}},
      {"C:\\mnt\\share\\x", {"", "\\x"}},  // network share: not a fixed volume
      {"C:\\proc\\1\\status", {"", "\\1\\status"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitVolumePath(c.path), c.expected) << c.path;
}

TEST_F(VolumeMapTest, PathOnNoVolumeIsLoggedAndUnresolved) {
  testing::LogCapture log;
  EXPECT_EQ(SplitVolumePath("D:\\x"), VolumePath{});
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: Failed to determine volume for D:\\x: 22"});
}

TEST_F(VolumeMapTest, JoinsThroughTheLastMountPointOfADevice) {
  // kData has two mount points, and joining uses /srv/data, the one listed later in the table.
  EXPECT_EQ(JoinVolumePath({kData, "\\docs\\a.txt"}), "C:\\srv\\data\\docs\\a.txt");
  EXPECT_EQ(JoinVolumePath({kData, "\\"}), "C:\\srv\\data\\");
  EXPECT_EQ(JoinVolumePath({kRoot, "\\etc"}), "C:\\etc");
  EXPECT_EQ(JoinVolumePath({"\\Device\\HarddiskVolume9", "\\x"}), "");
  EXPECT_EQ(GetMountPointForDevice(kData), "C:\\srv\\data\\");
  EXPECT_EQ(GetMountPointForDevice("\\Device\\HarddiskVolume9"), "");
  EXPECT_TRUE(IsKnownVolumeDevice(kRoot));
  // Device names compare exactly, letter case included.
  EXPECT_FALSE(IsKnownVolumeDevice("\\device\\harddiskvolume1"));
}

TEST_F(VolumeMapTest, ListsMountPointsAndPseudoFileSystems) {
  EXPECT_EQ(ListMountPoints(),
            (std::unordered_set<std::string>{"C:\\", "C:\\mnt\\data\\", "C:\\srv\\data\\"}));
  EXPECT_EQ(ListPseudoMountPoints(), std::vector<std::string>{"C:\\proc\\"});
}

TEST_F(VolumeMapTest, RebuildDropsVanishedVolumes) {
  platform::FakeVolumes fewer("27 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  platform::ScopedVolumesOverride use(fewer);
  EnumerateMountPoints();
  EXPECT_EQ(JoinVolumePath({kData, "\\docs\\a.txt"}), "");
  // Once the data device is gone, its old mount point is an ordinary folder on the root volume.
  EXPECT_EQ(SplitVolumePath("C:\\mnt\\data\\x"), (VolumePath{kRoot, "\\mnt\\data\\x"}));
}

TEST_F(VolumeMapTest, SystemDiskIsTheRootOfTheWindowsFolder) {
  EXPECT_TRUE(IsSystemDisk("C:\\"));
  // Only the exact text "C:\" counts, not the drive without its backslash and not a lower-case
  // letter.
  EXPECT_FALSE(IsSystemDisk("C:"));
  EXPECT_FALSE(IsSystemDisk("c:\\"));
  EXPECT_FALSE(IsSystemDisk(""));
}

TEST_F(VolumeMapTest, LongPathUpperCasesTheDriveOfExistingPaths) {
  std::string existing = *platform::ToWindowsPath(root_.path());
  std::string lower = existing;
  lower[0] = 'c';
  EXPECT_EQ(GetLongPath(lower), existing);
  EXPECT_EQ(GetLongPath("c:\\no-such-zarn-folder\\x"), "c:\\no-such-zarn-folder\\x");
}

TEST_F(VolumeMapTest, LockIsRecursiveForTheHoldingThread) {
  // The test thread holds the lock while JoinVolumePath runs, so the function taking the lock
  // again must not block.
  VolumeMapLock hold;
  EXPECT_EQ(JoinVolumePath({kRoot, "\\x"}), "C:\\x");
}

TEST_F(VolumeMapTest, NormalizeKeepsTheDeviceOfItsVolume) {
  testing::WriteFileOrDie(root_.Under("vol/sub/f.txt"), "x");
  std::string mount = root_.Under("vol");
  // Adds a mount of a third device at the temp folder, and the test expects it to get the device
  // name HarddiskVolume3.
  platform::FakeVolumes mounted(std::string(kMountInfo) + "50 27 8:33 / " + mount +
                                " rw - xfs /dev/sdc1 rw\n");
  platform::ScopedVolumesOverride use(mounted);
  EnumerateMountPoints();
  const std::string device = "\\Device\\HarddiskVolume3";
  EXPECT_EQ(NormalizeVolumePath({device, "\\sub\\f.txt"}), (VolumePath{device, "\\sub\\f.txt"}));
  EXPECT_EQ(NormalizeVolumePath({device, "\\"}), (VolumePath{device, "\\"}));
  // A missing file below the mount point keeps its device and its path on the volume.
  EXPECT_EQ(NormalizeVolumePath({device, "\\missing"}), (VolumePath{device, "\\missing"}));
  VolumePath unknown{"\\Device\\HarddiskVolume9", "\\a"};
  EXPECT_EQ(NormalizeVolumePath(unknown), unknown);
}

}  // namespace
}  // namespace zarn
