/*
 * Checks how Linux mount tables are turned into Windows-style volumes: parsing of mountinfo lines,
 * grouping of mounts into numbered fixed volumes, the list of pseudo mount points, lookup of the
 * deepest mount point holding a path, rereading of the table, and the mounted check against fstab
 * entries. TestVolumes and MountInfoVolumes take a reader that returns the table text (an empty
 * optional meaning unreadable), a device predicate, and in one test a change check. The expected
 * values trace kMountInfo line by line.
 */
#include "platform/volumes.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zarn::platform {
namespace {

// A container-like machine: overlay root, a data disk, a second disk mounted twice, a bind
// mount of a sub-folder, a removable stick, a network share, tmpfs and the pseudo file systems.
constexpr char kMountInfo[] =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "22 27 0:21 / /sys rw,relatime - sysfs sysfs rw\n"
    "23 27 0:6 / /dev rw,relatime - devtmpfs devtmpfs rw,mode=755\n"
    "25 23 0:23 / /dev/shm rw,relatime - tmpfs tmpfs rw\n"
    "26 27 0:24 / /run rw shared:5 - tmpfs tmpfs rw\n"
    "27 1 0:30 / / rw,relatime shared:1 - overlay overlay rw,lowerdir=/a\n"
    "40 27 8:33 / /srv/backup rw - xfs /dev/sdc1 rw\n"
    "41 27 8:17 / /mnt/data rw shared:7 master:2 - ext4 /dev/sdb1 rw\n"
    "42 27 8:17 / /home/alice/data rw - ext4 /dev/sdb1 rw\n"
    "43 27 8:17 /projects /home/alice/projects rw - ext4 /dev/sdb1 rw\n"
    "44 27 8:49 / /media/stick rw - vfat /dev/sdd1 rw\n"
    "45 27 0:50 / /mnt/share rw - nfs4 srv:/export rw\n"
    "46 27 0:51 / /tmp rw - tmpfs tmpfs rw\n"
    "47 22 0:38 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n"
    "48 27 8:65 / /mnt/with\\040space rw - ext4 /dev/sde1 rw\n"
    "49 27 0:60 / /proc2 rw - proc proc rw\n"
    "garbage line\n";

// The text is captured by value, so each read returns the same table. The predicate answers true
// only for device 8:49, which is the vfat stick at /media/stick.
class TestVolumes : public MountInfoVolumes {
 public:
  explicit TestVolumes(std::string text)
      : MountInfoVolumes([text] { return std::optional<std::string>(text); },
                         [](unsigned major, unsigned minor) { return major == 8 && minor == 49; }) {}
};

TEST(VolumesTest, ParsesMountInfoLinesAndDecodesEscapes) {
  std::vector<MountEntry> entries = ParseMountInfo(kMountInfo);
  // There are 17 lines, and the unparsable "garbage line" is dropped, leaving 16.
  ASSERT_EQ(entries.size(), 16u);
  // Index 7 is the eighth line of kMountInfo, mount 41.
  const MountEntry& data = entries[7];
  EXPECT_EQ(data.mount_id, 41);
  EXPECT_EQ(data.parent_id, 27);
  EXPECT_EQ(data.major, 8u);
  EXPECT_EQ(data.minor, 17u);
  EXPECT_EQ(data.root, "/");
  EXPECT_EQ(data.mount_point, "/mnt/data");
  // This line carries the optional fields "shared:7 master:2".
  EXPECT_EQ(data.fs_type, "ext4");  // the optional fields before "-" are skipped
  EXPECT_EQ(data.source, "/dev/sdb1");
  // Entry 14 is the line with the escaped "\040" in its mount point.
  EXPECT_EQ(entries[14].mount_point, "/mnt/with space");
}

TEST(VolumesTest, FixedVolumesAreRootThenByDeviceNumber) {
  TestVolumes volumes(kMountInfo);
  std::vector<FixedVolume> fixed = volumes.ListFixedVolumes();
  // Five volumes remain: the overlay root (0:30), 8:17 at "/", 8:17 at "/projects", 8:33 and 8:65.
  // Absent are the proc, sysfs, devtmpfs, tmpfs and cgroup2 mounts, the nfs4 share and the 8:49
  // stick.
  ASSERT_EQ(fixed.size(), 5u);
  EXPECT_EQ(fixed[0].device, "\\Device\\HarddiskVolume1");
  EXPECT_EQ(fixed[0].mount_points, std::vector<std::string>{"C:\\"});
  // 8:17 "/" mounted twice: one volume, the shorter mount point last.
  EXPECT_EQ(fixed[1].device, "\\Device\\HarddiskVolume2");
  EXPECT_EQ(fixed[1].mount_points,
            (std::vector<std::string>{"C:\\home\\alice\\data\\", "C:\\mnt\\data\\"}));
  // A bind mount of a sub-folder of the same disk is a volume of its own.
  EXPECT_EQ(fixed[2].device, "\\Device\\HarddiskVolume3");
  EXPECT_EQ(fixed[2].mount_points, std::vector<std::string>{"C:\\home\\alice\\projects\\"});
  EXPECT_EQ(fixed[3].device, "\\Device\\HarddiskVolume4");
  EXPECT_EQ(fixed[3].mount_points, std::vector<std::string>{"C:\\srv\\backup\\"});
  // The volume on 8:65, numbered after 8:33.
  EXPECT_EQ(fixed[4].mount_points, std::vector<std::string>{"C:\\mnt\\with space\\"});
  // The overlay root keeps its own name; ext4 and xfs read as NTFS.
  EXPECT_EQ(fixed[0].file_system, "overlay");
  EXPECT_EQ(fixed[1].file_system, "NTFS");
  EXPECT_EQ(fixed[3].file_system, "NTFS");
}

TEST(VolumesTest, FileSystemNames) {
  // Only ext4, xfs and btrfs are renamed; every other type, ntfs included, is passed through
  // unchanged.
  for (const char* type : {"ext4", "xfs", "btrfs"}) EXPECT_EQ(VolumeFileSystemName(type), "NTFS");
  for (const char* type : {"ext3", "vfat", "ntfs3", "ntfs", "overlay", "tmpfs"})
    EXPECT_EQ(VolumeFileSystemName(type), type);
}

TEST(VolumesTest, NumberingDoesNotDependOnMountOrder) {
  std::string reordered =
      "27 1 0:30 / / rw - overlay overlay rw\n"
      "41 27 8:17 / /mnt/data rw - ext4 /dev/sdb1 rw\n"
      "40 27 8:33 / /srv/backup rw - xfs /dev/sdc1 rw\n";
  std::string original =
      "27 1 0:30 / / rw - overlay overlay rw\n"
      "40 27 8:33 / /srv/backup rw - xfs /dev/sdc1 rw\n"
      "41 27 8:17 / /mnt/data rw - ext4 /dev/sdb1 rw\n";
  // Each table gives three volumes: the root, 8:17 and 8:33, whatever order their lines come in.
  std::vector<FixedVolume> a = FakeVolumes(reordered).ListFixedVolumes();
  std::vector<FixedVolume> b = FakeVolumes(original).ListFixedVolumes();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].device, b[i].device);
    EXPECT_EQ(a[i].mount_points, b[i].mount_points);
  }
}

// The tmpfs mounted later over /mnt/x hides the sdb1 mount, and tmpfs is not a fixed volume, so
// only the root remains.
TEST(VolumesTest, OvermountedFolderShowsOnlyTheLastMount) {
  std::string text =
      "1 0 8:1 / / rw - ext4 /dev/sda1 rw\n"
      "2 1 8:17 / /mnt/x rw - ext4 /dev/sdb1 rw\n"
      "3 1 0:40 / /mnt/x rw - tmpfs tmpfs rw\n";
  FakeVolumes volumes(text);
  std::vector<FixedVolume> fixed = volumes.ListFixedVolumes();
  ASSERT_EQ(fixed.size(), 1u);
  EXPECT_EQ(fixed[0].mount_points, std::vector<std::string>{"C:\\"});
}

TEST(VolumesTest, PseudoFileSystemsAreReported) {
  TestVolumes volumes(kMountInfo);
  // Order follows the table, and /tmp is expected absent although it is tmpfs like /run and
  // /dev/shm.
  EXPECT_EQ(volumes.ListPseudoMountPoints(),
            (std::vector<std::string>{"C:\\proc\\", "C:\\sys\\", "C:\\dev\\", "C:\\dev\\shm\\",
                                      "C:\\run\\", "C:\\sys\\fs\\cgroup\\", "C:\\proc2\\"}));
}

TEST(VolumesTest, VolumePathNameIsTheDeepestMount) {
  TestVolumes volumes(kMountInfo);
  struct Case {
    const char* path;
    const char* mount_point;
  };
  // Drive letters match in either case, and a bare "C:" means the root. Mount points match whole
  // components only. Removable, network and pseudo mounts still count as volume roots here.
  const Case cases[] = {
      {"C:", "C:\\"},
      {"C:\\", "C:\\"},
      {"c:\\etc\\passwd", "C:\\"},
      {"C:\\mnt\\data", "C:\\mnt\\data\\"},
      {"C:\\mnt\\data\\x\\y.txt", "C:\\mnt\\data\\"},
      {"C:\\mnt\\database", "C:\\"},  // a name that only begins like a mount point
      {"C:\\home\\alice\\projects\\p\\q", "C:\\home\\alice\\projects\\"},
      {"C:\\media\\stick\\f", "C:\\media\\stick\\"},
      {"C:\\mnt\\share\\doc", "C:\\mnt\\share\\"},
      {"C:\\proc\\1\\status", "C:\\proc\\"},
      {"C:\\mnt\\with space\\a", "C:\\mnt\\with space\\"},
  };
  for (const Case& c : cases) {
    int error = 0;
    EXPECT_EQ(volumes.GetVolumePathName(c.path, &error), std::optional<std::string>(c.mount_point))
        << c.path;
  }
  int error = 0;
  // Any drive other than C fails with EINVAL.
  EXPECT_EQ(volumes.GetVolumePathName("D:\\x", &error), std::nullopt);
  EXPECT_EQ(error, EINVAL);
}

// The table is read again only when the change test says it changed, or was unreadable.
TEST(VolumesTest, VolumePathNameRereadsTheTableOnlyAfterAChange) {
  std::string text = "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";
  int reads = 0;
  bool changed = true;
  // The reader counts its calls. The nullptr takes the place of the device predicate, and the
  // third callback is the change check.
  MountInfoVolumes volumes(
      [&] {
        ++reads;
        return text.empty() ? std::nullopt : std::optional<std::string>(text);
      },
      nullptr, [&] { return changed; });
  int error = 0;
  auto volume_of = [&] { return volumes.GetVolumePathName("C:\\mnt\\data\\a", &error); };
  EXPECT_EQ(volume_of(), std::optional<std::string>("C:\\"));
  changed = false;
  text += "41 22 8:17 / /mnt/data rw - ext4 /dev/sdb1 rw\n";
  // With changed false, the cached table without /mnt/data is used and the reader is not called.
  EXPECT_EQ(volume_of(), std::optional<std::string>("C:\\"));  // the table as read before
  EXPECT_EQ(reads, 1);
  changed = true;
  EXPECT_EQ(volume_of(), std::optional<std::string>("C:\\mnt\\data\\"));
  EXPECT_EQ(reads, 2);
  text.clear();
  // The reader returns an empty optional, which reports EIO; this is read 3.
  EXPECT_EQ(volume_of(), std::nullopt);
  EXPECT_EQ(error, EIO);
  changed = false;
  text = "22 1 0:21 / / rw - ext4 /dev/sda1 rw\n";
  // Although changed is false, the previous read failed, so the table is read again (read 4).
  EXPECT_EQ(volume_of(), std::optional<std::string>("C:\\"));  // unreadable: tried again
  EXPECT_EQ(reads, 4);
}

TEST(VolumesTest, UnreadableTableGivesNothing) {
  // The reader always fails, so every query comes back empty, or with EIO where an error is
  // reported.
  MountInfoVolumes volumes([] { return std::optional<std::string>(); }, nullptr);
  EXPECT_TRUE(volumes.ListFixedVolumes().empty());
  EXPECT_TRUE(volumes.ListPseudoMountPoints().empty());
  int error = 0;
  EXPECT_EQ(volumes.GetVolumePathName("C:\\x", &error), std::nullopt);
  EXPECT_EQ(error, EIO);
}

// A path whose volume is configured or removable but not mounted now: its folder may be empty
// or gone, and nothing there tells whether a file on that volume still exists.
TEST(VolumesTest, VolumeIsMountedOnlyWhenWhatWouldHoldThePathIsThere) {
  const std::string mounted =
      "27 1 0:30 / / rw - ext4 /dev/sda1 rw\n"
      "41 27 8:17 / /mnt/data rw - ext4 /dev/sdb1 rw\n"
      "44 27 8:49 / /media/alice/STICK rw - vfat /dev/sdd1 rw\n";
  const std::string fstab =
      "# <file system> <mount point> <type> <options> <dump> <pass>\n"
      "UUID=1 /               ext4 errors=remount-ro 0 1\n"
      "UUID=2 /mnt/data/      ext4 defaults 0 2\n"
      "/dev/sdc1 /mnt/usb     vfat noauto,user 0 0\n"
      "srv:/export\t/mnt/share\tnfs4\tdefaults\t0 0\n"
      "/dev/sda5 none swap sw 0 0\n"
      "proc /mnt/proc proc defaults 0 0\n"
      "broken-line\n";
  // The trailing slash of "/mnt/data/" is dropped. The "/" root, the swap line with mount point
  // "none", the proc entry, the comment and the short broken line are all left out.
  EXPECT_EQ(ParseConfiguredMountPoints(fstab),
            (std::vector<std::string>{"/mnt/data", "/mnt/usb", "/mnt/share"}));
  FakeVolumes volumes(mounted, fstab);
  struct Case {
    const char* path;
    bool mounted;
  };
  // A path counts as unmounted when a configured but absent mount point holds it, or when it lies
  // under /media without a present mount. "C:\media" itself and other paths outside these cases
  // count as mounted, and other drives do not.
  const Case cases[] = {
      {"C:\\home\\alice\\a.txt", true},
      {"C:\\mnt\\data\\a.txt", true},
      {"C:\\mnt\\usb\\a.txt", false},           // configured, not mounted
      {"C:\\mnt\\usb", false},
      {"C:\\mnt\\usbstick\\a.txt", true},       // only a name that begins like it
      {"C:\\mnt\\share\\docs\\a.txt", false},
      {"C:\\mnt\\proc\\a", true},               // pseudo kinds hold no files
      {"C:\\media\\alice\\STICK\\a.txt", true},
      {"C:\\media\\alice\\OTHER\\a.txt", false},  // a medium that is gone with its folder
      {"C:\\media\\b.txt", false},
      {"C:\\media", true},
      {"D:\\a.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(volumes.IsVolumeMounted(c.path), c.mounted) << c.path;
  // Once /mnt/usb appears in the table, the same path counts as mounted.
  EXPECT_TRUE(FakeVolumes(mounted + "50 27 0:50 / /mnt/usb rw - vfat /dev/sdc1 rw\n", fstab)
                  .IsVolumeMounted("C:\\mnt\\usb\\a.txt"));
  MountInfoVolumes unreadable([] { return std::optional<std::string>(); }, nullptr);
  // An unreadable table gives false.
  EXPECT_FALSE(unreadable.IsVolumeMounted("C:\\home\\a.txt"));
}

TEST(VolumesTest, LongPathNameNeedsAnExistingPath) {
  FakeVolumes volumes("");
  // An existing path comes back as typed, the lowercase drive letter included. A missing path or
  // another drive gives nullopt.
  EXPECT_EQ(volumes.GetLongPathName("c:\\"), std::optional<std::string>("c:\\"));
  EXPECT_EQ(volumes.GetLongPathName("C:\\no-such-folder-zarn\\x"), std::nullopt);
  EXPECT_EQ(volumes.GetLongPathName("D:\\"), std::nullopt);
}

TEST(VolumesTest, SystemTableHasTheRootVolume) {
  // This reads the machine's own table, whose root is always expected as volume 1 with "C:\" as
  // its last mount point.
  std::vector<FixedVolume> fixed = SystemVolumes().ListFixedVolumes();
  ASSERT_FALSE(fixed.empty());
  EXPECT_EQ(fixed[0].device, "\\Device\\HarddiskVolume1");
  EXPECT_EQ(fixed[0].mount_points.back(), "C:\\");
}

TEST(VolumesTest, OverrideIsScoped) {
  FakeVolumes fake("1 0 8:1 / / rw - ext4 /dev/sda1 rw\n");
  {
    // CurrentVolumes returns the override only while this object lives, and SystemVolumes again
    // after it.
    ScopedVolumesOverride use(fake);
    EXPECT_EQ(&CurrentVolumes(), &fake);
  }
  EXPECT_EQ(&CurrentVolumes(), &SystemVolumes());
}

}  // namespace
}  // namespace zarn::platform
