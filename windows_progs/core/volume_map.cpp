/*
 * Keeps one process-wide table between the mount points of the fixed volumes and their device
 * names, filled by EnumerateMountPoints, and converts full paths to (device, path on volume) pairs
 * and back. SplitVolumePath first tries a bare drive ("C:") in the table, otherwise asks the
 * platform for the volume path name and cuts that prefix off. JoinVolumePath looks up the device's
 * mount point and appends the path, dropping one backslash. NormalizeVolumePath joins, takes the
 * long form and cuts or splits again. Every table read and the rebuild hold one recursive lock,
 * but the platform lookups in SplitVolumePath and NormalizeVolumePath run outside it.
 */
#include "core/volume_map.h"

#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/log.h"
#include "platform/system_root.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

// The two tables are filled together from the same volume list and are read only under lock.
struct VolumeMap {
  std::recursive_mutex lock;
  std::unordered_map<std::string, std::string> device_of_mount_point{100};
  std::unordered_map<std::string, std::string> mount_point_of_device{100};
  std::string system_root;
  std::vector<std::string> pseudo_mount_points;
};

VolumeMap& Map() {
  static VolumeMap* map = new VolumeMap;  // never destroyed: worker threads may outlive main
  return *map;
}

bool EndsWithBackslash(const std::string& text) { return !text.empty() && text.back() == '\\'; }

}  // namespace

void EnumerateMountPoints() {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  std::vector<platform::FixedVolume> volumes = platform::CurrentVolumes().ListFixedVolumes();
  std::vector<std::string> pseudo = platform::CurrentVolumes().ListPseudoMountPoints();
  std::optional<std::string> windows = platform::ToWindowsPath(platform::WindowsFolder());
  map.device_of_mount_point.clear();
  map.mount_point_of_device.clear();
  for (const platform::FixedVolume& volume : volumes) {
    for (const std::string& mount_point : volume.mount_points) {
      // A mount point listed twice keeps the last device; a device with several mount points maps
      // back to the last one listed.
      map.device_of_mount_point[mount_point] = volume.device;
      map.mount_point_of_device[volume.device] = mount_point;
    }
  }
  // "C:\Windows" gives "C:\". When the Windows folder has no Windows path, system_root keeps its
  // earlier value, which is empty before the first rebuild.
  if (windows && !windows->empty()) map.system_root = windows->substr(0, 3);
  map.pseudo_mount_points = std::move(pseudo);
}

// A copy, so the caller can walk it without holding the lock.
std::unordered_set<std::string> ListMountPoints() {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  std::unordered_set<std::string> out(100);
  for (const auto& [mount_point, device] : map.device_of_mount_point) out.insert(mount_point);
  return out;
}

std::vector<std::string> ListPseudoMountPoints() {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  return map.pseudo_mount_points;
}

VolumePath SplitVolumePath(const std::string& path) {
  VolumeMap& map = Map();
  // Fast path for a bare drive: "C:" is looked up as "C:\" with no platform call. A drive not in
  // the table falls through to the platform lookup.
  if (path.size() == 2) {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    auto it = map.device_of_mount_point.find(path + "\\");
    if (it != map.device_of_mount_point.end()) return {it->second, "\\"};
  }
  int error = 0;
  std::optional<std::string> mount_point =
      platform::CurrentVolumes().GetVolumePathName(path, &error);
  if (!mount_point) {
    LogError("Failed to determine volume for %s: %d", path.c_str(), error);
    return {};
  }
  VolumePath out;
  {
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    auto it = map.device_of_mount_point.find(*mount_point);
    if (it != map.device_of_mount_point.end()) out.device = it->second;
  }
  // Keeps the mount point's trailing backslash as the path's first character. For
  // "C:\mnt\data\docs\a.txt" on "C:\mnt\data\" (12 characters), start is 11 and the path is
  // "\docs\a.txt". A volume that is not mapped leaves device empty but still fills path.
  size_t start = mount_point->size() - (EndsWithBackslash(*mount_point) ? 1 : 0);
  out.path = start < path.size() ? path.substr(start) : std::string();
  // The mount point without its backslash ("C:\mnt\data", start 11 = size) leaves nothing, which
  // becomes the root "\".
  if (out.path.empty()) out.path = "\\";
  return out;
}

std::string JoinVolumePath(const VolumePath& v) {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  auto it = map.mount_point_of_device.find(v.device);
  if (it == map.mount_point_of_device.end()) return std::string();
  std::string mount_point = it->second;
  // "C:\" joined with "\docs" gives "C:\docs". A path not beginning with "\" is appended
  // unchanged.
  if (!v.path.empty() && v.path.front() == '\\' && EndsWithBackslash(mount_point))
    mount_point.pop_back();
  return mount_point + v.path;
}

VolumePath NormalizeVolumePath(const VolumePath& v) {
  VolumeMap& map = Map();
  std::string mount_point;
  std::string joined;
  {
    // JoinVolumePath takes the same lock again on this thread; this works only because the mutex
    // is recursive.
    std::lock_guard<std::recursive_mutex> hold(map.lock);
    auto it = map.mount_point_of_device.find(v.device);
    if (it == map.mount_point_of_device.end()) return v;
    mount_point = it->second;
    joined = JoinVolumePath(v);
  }
  std::string long_path = GetLongPath(joined);
  if (long_path.empty()) return v;
  // An exact, case-sensitive prefix test. If the long form still starts with the mount point, the
  // cut mirrors JoinVolumePath: mount "C:\" with path "\docs" drops one backslash, so start is 2
  // and rest is "\docs".
  if (long_path.compare(0, mount_point.size(), mount_point) == 0) {
    bool dropped = !v.path.empty() && v.path.front() == '\\' && EndsWithBackslash(mount_point);
    size_t start = mount_point.size() - (dropped ? 1 : 0);
    std::string rest = long_path.substr(start);
    if (rest.empty()) rest = "\\";
    return {v.device, rest};
  }
  // The long form left the mount point's text, for example through a case change, so it is split
  // afresh through the platform.
  return SplitVolumePath(long_path);
}

bool IsKnownVolumeDevice(const std::string& device) {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  return map.mount_point_of_device.count(device) != 0;
}

std::string GetMountPointForDevice(const std::string& device) {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  auto it = map.mount_point_of_device.find(device);
  return it == map.mount_point_of_device.end() ? std::string() : it->second;
}

// Bare lock and unlock with no pairing check; VolumeMapLock pairs them by scope.
void LockVolumeMap(bool take) {
  if (take)
    Map().lock.lock();
  else
    Map().lock.unlock();
}

std::string GetLongPath(const std::string& path) {
  std::optional<std::string> long_path = platform::CurrentVolumes().GetLongPathName(path);
  if (!long_path) return path;
  std::string out = std::move(*long_path);
  // Only the drive letter changes: "c:\Docs" becomes "C:\Docs". A path with no long form returns
  // as given, without this change.
  if (out.size() >= 2 && out[1] == ':' && out[0] >= 'a' && out[0] <= 'z')
    out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// "C:" or "c:\" does not match "C:\", and neither does anything before the first rebuild sets
// system_root.
bool IsSystemDisk(const std::string& path) {
  VolumeMap& map = Map();
  std::lock_guard<std::recursive_mutex> hold(map.lock);
  return !path.empty() && path == map.system_root;
}

}  // namespace zarn
