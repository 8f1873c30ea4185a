/*
 * Scans the fixed volumes and answers true at the first one that has a mount point and reports its
 * file system as exactly "NTFS".
 */
#include "setupkit/installation_checks.h"

namespace zarn {

bool NtfsVolumeMounted(platform::Volumes& volumes) {
  for (const platform::FixedVolume& volume : volumes.ListFixedVolumes())
    if (!volume.mount_points.empty() && volume.file_system == "NTFS") return true;
  return false;
}

}  // namespace zarn
