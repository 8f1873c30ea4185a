/*
 * Takes one volume snapshot by driving the current shadow-copy service through a fixed sequence of
 * backup calls, keeping the set id, snapshot id and properties in the VolumeSnapshot. Every
 * failure goes through Failed, which records the code, logs the step, aborts the backup when asked
 * and drops the components, so a failed snapshot is left with none. Files are opened under the
 * snapshot's device path. DeleteVolumeSnapshot does nothing without components; otherwise it
 * reports the backup complete and releases them.
 */
#include "brivane/volume_snapshot.h"

#include "core/log.h"

namespace zarn {
namespace {

using platform::kSnapshotNotImplemented;
using platform::kSnapshotOk;

// Returns false so callers can return its result directly. abort is true only for steps from
// PrepareForBackup on.
bool Failed(VolumeSnapshot* snapshot, uint32_t code, const char* step, bool abort) {
  snapshot->last_result = code;
  LogWarning("Failed %s: %08x", step, static_cast<unsigned>(code));
  if (abort && snapshot->components) snapshot->components->AbortBackup();
  snapshot->components.reset();
  return false;
}

}  // namespace

bool CreateVolumeSnapshot(VolumeSnapshot* snapshot, const std::string& volume) {
  uint32_t code = platform::CurrentShadowCopyService().CreateBackupComponents(&snapshot->components);
  // A success that still leaves no components counts as a failure with kSnapshotUnexpected, so
  // last_result is never OK after a failed creation.
  if (code != kSnapshotOk || !snapshot->components) {
    return Failed(snapshot, code != kSnapshotOk ? code : platform::kSnapshotUnexpected,
                  "CreateVssBackupComponents", false);
  }
  platform::BackupComponents& c = *snapshot->components;
  // wait receives the result of each call's asynchronous part. It is checked apart from the call's
  // own code, so the log names which of the two failed ("... AsyncWait").
  uint32_t wait = kSnapshotOk;
  if ((code = c.InitializeForBackup()) != kSnapshotOk)
    return Failed(snapshot, code, "InitializeForBackup", false);
  if ((code = c.GatherWriterMetadata(&wait)) != kSnapshotOk)
    return Failed(snapshot, code, "GatherWriterMetadata", false);
  if (wait != kSnapshotOk) return Failed(snapshot, wait, "GatherWriterMetadata AsyncWait", false);
  // Not-implemented from SetContext is accepted, and the snapshot goes on without that context.
  // Any other failure stops.
  if ((code = c.SetContext()) != kSnapshotOk && code != kSnapshotNotImplemented)
    return Failed(snapshot, code, "SetContext", false);
  if ((code = c.StartSnapshotSet(&snapshot->set_id)) != kSnapshotOk)
    return Failed(snapshot, code, "StartSnapshotSet", false);
  if ((code = c.AddToSnapshotSet(volume, &snapshot->snapshot_id)) != kSnapshotOk)
    return Failed(snapshot, code, "AddToSnapshotSet", false);
  if ((code = c.SetBackupState()) != kSnapshotOk)
    return Failed(snapshot, code, "SetBackupState", false);
  if ((code = c.PrepareForBackup(&wait)) != kSnapshotOk)
    return Failed(snapshot, code, "PrepareForBackup", true);
  if (wait != kSnapshotOk) return Failed(snapshot, wait, "PrepareForBackup AsyncWait", true);
  if ((code = c.DoSnapshotSet(&wait)) != kSnapshotOk)
    return Failed(snapshot, code, "DoSnapshotSet", true);
  if (wait != kSnapshotOk) return Failed(snapshot, wait, "DoSnapshotSet AsyncWait", true);
  if ((code = c.GetSnapshotProperties(snapshot->snapshot_id, &snapshot->properties)) != kSnapshotOk)
    return Failed(snapshot, code, "GetSnapshotProperties", true);
  snapshot->last_result = kSnapshotOk;
  return true;
}

int OpenSnapshotFile(const VolumeSnapshot& snapshot, const std::string& path_on_volume,
                     std::unique_ptr<platform::File>* file) {
  platform::OpenOptions options;
  options.access = platform::FileAccess::kRead;
  options.disposition = platform::FileDisposition::kOpenExisting;
  options.no_follow = true;
  options.regular_only = true;
  // The device path and path_on_volume are joined as they are, so path_on_volume must begin with a
  // separator ("\docs\a.txt"). no_follow and regular_only refuse symbolic links and non-regular
  // files.
  return platform::CurrentFileSystem().Open(snapshot.properties.device_path + path_on_volume,
                                            options, file);
}

void DeleteVolumeSnapshot(VolumeSnapshot* snapshot) {
  if (!snapshot->components) return;
  uint32_t wait = kSnapshotOk;
  // last_result takes the call's own code, or the wait result when the call itself succeeded. The
  // components are released either way.
  snapshot->last_result = snapshot->components->BackupComplete(&wait);
  if (snapshot->last_result == kSnapshotOk) snapshot->last_result = wait;
  snapshot->components.reset();
}

int64_t CopySnapshotInfo(const VolumeSnapshot& snapshot) { return snapshot.properties.creation_time; }

}  // namespace zarn
