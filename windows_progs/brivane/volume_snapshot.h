// VolumeSnapshot: one snapshot of a volume, taken so that files another program holds open can
// be read as they stood at the snapshot's creation. Made through the platform's shadow-copy
// service (platform/shadow_copy.h; on this system it reports snapshots as not available). One
// thread: the one that initialised the service for itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/file_system.h"
#include "platform/shadow_copy.h"

namespace zarn {

struct VolumeSnapshot {
  std::string set_id;
  std::string snapshot_id;
  platform::SnapshotProperties properties;  // device path and creation time
  uint32_t last_result = 0;
  std::unique_ptr<platform::BackupComponents> components;
};

// Takes a snapshot of the volume mounted at volume ("C:\mnt\data\"). Each failing step is
// logged as a warning naming it with the result code ("Failed DoSnapshotSet: %08x"); steps from
// the preparation on also abort the backup; the components are then released and false
// returned.
bool CreateVolumeSnapshot(VolumeSnapshot* snapshot, const std::string& volume);

// Opens the snapshot's copy of the file at path_on_volume ("\docs\a.txt") for reading, never
// through a symbolic link and never a device or FIFO. 0 or an errno value.
int OpenSnapshotFile(const VolumeSnapshot& snapshot, const std::string& path_on_volume,
                     std::unique_ptr<platform::File>* file);

// Reports the backup complete, waits for it and releases the components.
void DeleteVolumeSnapshot(VolumeSnapshot* snapshot);

// The snapshot's creation time (FILETIME).
int64_t CopySnapshotInfo(const VolumeSnapshot& snapshot);

}  // namespace zarn
