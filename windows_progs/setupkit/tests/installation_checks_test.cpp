// The machine checks: a volume fit for the client, and a workstation installation.
#include "setupkit/installation_checks.h"

#include <gtest/gtest.h>

#include "setupkit/setupkit.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

TEST(NtfsVolumeTest, OnlyFixedVolumesWithTheFileSystemCount) {
  // These pseudo file systems come before every case's lines, so each case also checks that proc
  // and the tmpfs on /run never count.
  const std::string pseudo =
      "21 27 0:20 / /proc rw - proc proc rw\n"
      "26 27 0:24 / /run rw - tmpfs tmpfs rw\n";
  struct Case {
    const char* mounts;
    bool ntfs;
  };
  for (const Case& c : {
           // An overlay root alone gives false, while a root on a real device such as /dev/sda1
           // gives true.
           Case{"27 1 0:30 / / rw - overlay overlay rw\n", false},
           Case{"27 1 8:1 / / rw - ext4 /dev/sda1 rw\n", true},
           Case{"27 1 0:30 / / rw - overlay overlay rw\n"
                "40 27 8:33 / /srv/backup rw - xfs /dev/sdc1 rw\n", true},
           // A bind mount of a folder of a btrfs disk is a fixed volume of its own.
           Case{"27 1 0:30 / / rw - overlay overlay rw\n"
                "41 27 0:45 /home /home rw - btrfs /dev/sdb1 rw\n", true},
           // The removable stick, network share and tmpfs are not fixed volumes.
           Case{"27 1 0:30 / / rw - overlay overlay rw\n"
                "44 27 8:49 / /media/stick rw - ext4 /dev/sdd1 rw\n"
                "45 27 0:50 / /mnt/share rw - nfs4 srv:/export rw\n"
                "46 27 0:51 / /tmp rw - tmpfs tmpfs rw\n"
                "47 27 8:65 / /mnt/old rw - vfat /dev/sde1 rw\n"
                "48 27 8:81 / /mnt/win rw - ntfs3 /dev/sdf1 rw\n", false},
           Case{"", false},
       }) {
    SCOPED_TRACE(c.mounts);
    // The first function supplies the mount info instead of the system. The second returns true
    // only for device 8:49, the stick's, which that case expects not to count.
    platform::MountInfoVolumes volumes(
        [&] { return std::optional<std::string>(pseudo + c.mounts); },
        [](unsigned major, unsigned minor) { return major == 8 && minor == 49; });
    EXPECT_EQ(NtfsVolumeMounted(volumes), c.ntfs);
  }
}

TEST(NtfsVolumeTest, TheExportLooksAtTheMachinesVolumes) {
  // The export is compared with the same check over the system's volumes, so the test holds on any
  // machine.
  EXPECT_EQ(NTFSVolumeExists(), NtfsVolumeMounted(platform::SystemVolumes()) ? 1 : 0);
}

TEST(WorkstationTest, AnInstalledDesktopSessionMakesAWorkstation) {
  struct Case {
    const char* file;
    int workstation;
  };
  // Only a visible .desktop file in xsessions or wayland-sessions is expected to make a
  // workstation; a README or a hidden entry does not.
  for (const Case& c : {Case{nullptr, 0}, Case{"usr/share/xsessions/README", 0},
                        Case{"usr/share/xsessions/.hidden.desktop", 0},
                        Case{"usr/share/xsessions/xfce.desktop", 1},
                        Case{"usr/share/wayland-sessions/gnome.desktop", 1}}) {
    // Each case gets a fresh temporary root. The expectations hold only if the export reads the
    // session files below that root.
    testing::TempRoot root;
    if (c.file) testing::WriteFileOrDie(root.Under(c.file), "[Desktop Entry]\n");
    EXPECT_EQ(IsWindowsClient(), c.workstation) << (c.file ? c.file : "none");
  }
}

}  // namespace
}  // namespace zarn
