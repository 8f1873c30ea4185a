// Volumes and mount points, as the rest of the system sees them.
//
// The file systems come from /proc/self/mountinfo. The POSIX root "/" is drive C: and always a
// fixed volume, whatever its type (an overlay root in a container counts). Every other mount
// falls in one of three classes:
//   - pseudo: proc, sysfs, devtmpfs, cgroup and their kin, and anything mounted at or below
//     /proc, /sys, /dev or /run. They hold no user data; scans leave them out.
//   - fixed: a local disk file system (ext4, xfs, btrfs, vfat, ...) whose block device is not
//     removable. It appears as a mount-point folder under C: with a device name of its own.
//   - other: network, removable, tmpfs elsewhere, fuse. Visible under C:, but not mapped.
//
// Device names are "\Device\HarddiskVolumeN". A volume is one file system tree: the device
// number (major:minor) together with the mount's root inside that file system, so a bind mount
// of a sub-folder is a volume of its own while the same tree mounted twice is one volume with
// two mount points. The root volume is always number 1; the other fixed volumes take 2, 3, ...
// in ascending order of (major, minor, root). The numbering therefore depends only on which
// volumes are mounted, not on mount order, and every process derives the same names.
//
// Mount points are Windows-form with a trailing "\" ("C:\", "C:\mnt\data\"), each name as
// windows_path.h maps it.
//
// A volume's file system name is what the system's volume information would call it: "NTFS"
// for the local file systems that give the engine everything it relies on (owners and modes,
// symbolic links, files above 4 GiB, creation times): ext4, xfs and btrfs. Any other keeps the
// kernel's name ("vfat", "overlay", ...).
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::platform {

// One line of mountinfo, escapes decoded.
struct MountEntry {
  int mount_id = 0;
  int parent_id = 0;
  unsigned major = 0;
  unsigned minor = 0;
  std::string root;         // root of the mount inside its file system ("/" for the whole)
  std::string mount_point;  // POSIX path
  std::string fs_type;
  std::string source;
};

// Parses mountinfo text. Malformed lines are skipped. Entries keep the order of the text.
std::vector<MountEntry> ParseMountInfo(std::string_view text);

struct FixedVolume {
  std::string device;                     // "\Device\HarddiskVolumeN"
  // Windows-form, trailing "\". When there are several, the shortest comes last, so that a
  // reverse lookup that keeps the last one listed prefers it (C:\ for the root volume).
  std::vector<std::string> mount_points;
  std::string file_system;                // "NTFS" or the kernel's name, see above
};

// The volume-information name of a kernel file-system type (see above).
std::string VolumeFileSystemName(std::string_view kernel_type);

class Volumes {
 public:
  virtual ~Volumes() = default;
  // The fixed volumes, root volume first, then by device number. Empty when the mount table
  // cannot be read. Any thread.
  virtual std::vector<FixedVolume> ListFixedVolumes() = 0;
  // Windows-form mount points (trailing "\") of the pseudo file systems, in mount-table order.
  // Any thread.
  virtual std::vector<std::string> ListPseudoMountPoints() = 0;
  // The mount point (Windows-form, trailing "\") of the file system that holds path, a
  // Windows-form path that need not exist: the deepest mount of any class whose folder is path
  // or an ancestor of it. nullopt when path is not a C: path or the mount table cannot be read;
  // *error is then an errno value. Any thread.
  virtual std::optional<std::string> GetVolumePathName(const std::string& path, int* error) = 0;
  // The long form of an existing path: the path as given (POSIX names have no short forms).
  // nullopt when path is not a C: path or names nothing (a dangling symbolic link exists).
  // Any thread.
  virtual std::optional<std::string> GetLongPathName(const std::string& path) = 0;
  // False when the volume that would hold path (a Windows-form path that need not exist) is
  // not mounted, so that nothing at path can be told from the file system below it:
  //   - the mount configuration lists a file system (not swap, not a pseudo kind) at path or at
  //     an ancestor of it, and nothing is mounted on that folder now; or
  //   - path lies below /media, where removable media are mounted, and no file system is
  //     mounted below /media on path's way.
  // Also false when path is not a C: path or the mount table cannot be read. Any thread.
  virtual bool IsVolumeMounted(const std::string& path) = 0;
};

// Reads the mount table from a text source, and the mount configuration (fstab lines) from
// another. The removable test receives a block device number; it is consulted only for local
// disk file systems. GetVolumePathName and IsVolumeMounted, which callers ask once a file, keep
// the table they read while the change test says the table has not changed since its previous
// call (no change test: they read the table every time, as the listings always do).
class MountInfoVolumes : public Volumes {
 public:
  using TextSource = std::function<std::optional<std::string>()>;
  using RemovableTest = std::function<bool(unsigned major, unsigned minor)>;
  // True when the table may have changed since the test's previous call (always true on the
  // first). Called with the object's lock held.
  using ChangeTest = std::function<bool()>;
  // The text sources give nullopt when their text cannot be read; a configuration that cannot
  // be read (or none given) lists nothing.
  MountInfoVolumes(TextSource mountinfo, RemovableTest removable, ChangeTest changed = nullptr,
                   TextSource configured = nullptr);
  MountInfoVolumes(const MountInfoVolumes&) = delete;
  MountInfoVolumes& operator=(const MountInfoVolumes&) = delete;

  std::vector<FixedVolume> ListFixedVolumes() override;
  std::vector<std::string> ListPseudoMountPoints() override;
  std::optional<std::string> GetVolumePathName(const std::string& path, int* error) override;
  std::optional<std::string> GetLongPathName(const std::string& path) override;
  bool IsVolumeMounted(const std::string& path) override;

 private:
  // Rereads the visible entries when the change test asks for it. Lock held.
  void RefreshVisible();

  TextSource mountinfo_;
  RemovableTest removable_;
  ChangeTest changed_;
  TextSource configured_;
  std::mutex lock_;
  std::optional<std::vector<MountEntry>> visible_;  // as last read, for GetVolumePathName
};

// A MountInfoVolumes over a fixed text (and mount configuration); nothing counts as removable.
// GetLongPathName still looks at the real file system.
class FakeVolumes : public MountInfoVolumes {
 public:
  explicit FakeVolumes(std::string mountinfo_text, std::string fstab_text = {});
};

// The mount points (POSIX, no trailing "/" but for the root) that fstab text configures, in its
// order: comments, swap, pseudo file systems and malformed lines are skipped.
std::vector<std::string> ParseConfiguredMountPoints(std::string_view fstab_text);

// Passes every call to another Volumes; derive from it to override one call in a test.
class ForwardingVolumes : public Volumes {
 public:
  explicit ForwardingVolumes(Volumes& target) : target_(target) {}
  std::vector<FixedVolume> ListFixedVolumes() override { return target_.ListFixedVolumes(); }
  std::vector<std::string> ListPseudoMountPoints() override {
    return target_.ListPseudoMountPoints();
  }
  std::optional<std::string> GetVolumePathName(const std::string& path, int* error) override {
    return target_.GetVolumePathName(path, error);
  }
  std::optional<std::string> GetLongPathName(const std::string& path) override {
    return target_.GetLongPathName(path);
  }
  bool IsVolumeMounted(const std::string& path) override { return target_.IsVolumeMounted(path); }

 private:
  Volumes& target_;
};

// True when a fixed volume whose file system reads as "NTFS" (the local file systems that give
// the engine what it needs, above) is mounted.
bool NtfsVolumeMounted(Volumes& volumes);

// The system's volumes: /proc/self/mountinfo, removable flags from /sys/dev/block, the mount
// configuration from /etc/fstab.
Volumes& SystemVolumes();

// The volumes in force for the process (the system's unless a test installed others).
Volumes& CurrentVolumes();

// Installs volumes for the lifetime of this object (tests only); restores the previous on exit.
class ScopedVolumesOverride {
 public:
  explicit ScopedVolumesOverride(Volumes& volumes);
  ~ScopedVolumesOverride();
  ScopedVolumesOverride(const ScopedVolumesOverride&) = delete;
  ScopedVolumesOverride& operator=(const ScopedVolumesOverride&) = delete;

 private:
  Volumes* previous_;
};

}  // namespace zarn::platform
