// The volume map: which fixed volume holds a path, and where a volume is mounted.
//
// The change watcher names files by volume device and path on the volume
// ("\Device\HarddiskVolume2", "\docs\a.txt"); everything else uses full paths
// ("C:\mnt\data\docs\a.txt"). The process keeps one map between the mount points of the fixed
// volumes and their device names, rebuilt by EnumerateMountPoints, and converts in both
// directions. Mount points keep their trailing "\" ("C:\", "C:\mnt\data\").
//
// Paths compare exactly; callers pass paths in long form (GetLongPath) first.
//
// Every call may be made from any thread. Every read of the map and the whole rebuild hold the
// volume-map lock, so a rebuild on one thread never overlaps a lookup on another. The lock is
// recursive: a thread that holds it through LockVolumeMap can still call the lookups.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

namespace zarn {

// A path split into the volume's device name and the path on the volume, which begins with "\"
// ("\" alone for the volume root). Both empty: unresolved.
struct VolumePath {
  std::string device;
  std::string path;
  bool operator==(const VolumePath&) const = default;
};
using VolumePathArray = std::vector<VolumePath>;

// Rebuilds the map from the fixed volumes of the platform, the system-drive root (first three
// characters of the Windows folder) and the list of pseudo file systems.
void EnumerateMountPoints();

// Every mount point of the map, copied under the lock.
std::unordered_set<std::string> ListMountPoints();

// Mount points (trailing "\") of the pseudo file systems (/proc, /sys, /dev, /run and their
// kin) as of the last rebuild. They hold no user data: scans and watches leave them out.
std::vector<std::string> ListPseudoMountPoints();

// (device, path on volume). A path whose volume is not a mapped fixed volume gives an empty
// device with its path on the volume; a path whose volume cannot be determined gives an empty
// result and the error line "Failed to determine volume for %s: %d".
VolumePath SplitVolumePath(const std::string& path);

// The full path, or an empty text when the device is not in the map.
std::string JoinVolumePath(const VolumePath& v);

// v with its path on the volume in long form; v itself when the device is unknown or the
// joined path has no long form.
VolumePath NormalizeVolumePath(const VolumePath& v);

bool IsKnownVolumeDevice(const std::string& device);

// The mount point of a device (the last listed when it has several), or an empty text.
std::string GetMountPointForDevice(const std::string& device);

// true takes the volume-map lock, false releases it. Calls must pair on one thread.
void LockVolumeMap(bool take);

// Holds the volume-map lock for its lifetime.
class VolumeMapLock {
 public:
  VolumeMapLock() { LockVolumeMap(true); }
  ~VolumeMapLock() { LockVolumeMap(false); }
  VolumeMapLock(const VolumeMapLock&) = delete;
  VolumeMapLock& operator=(const VolumeMapLock&) = delete;
};

// The long form of an existing path, with a lower-case drive letter made upper-case. A path
// that does not exist comes back unchanged.
std::string GetLongPath(const std::string& path);

// True when path is not empty and equals the system-drive root ("C:\") exactly.
bool IsSystemDisk(const std::string& path);

}  // namespace zarn
