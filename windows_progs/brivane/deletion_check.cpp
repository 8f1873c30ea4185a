#include "brivane/deletion_check.h"

#include <cerrno>

#include "brivane/prepared_file.h"
#include "core/black_list.h"
#include "core/log.h"
#include "core/result_codes.h"
#include "core/worker_thread.h"
#include "platform/file_system.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"

namespace zarn {

DiskPresence LookOnDisk(const std::string& path) {
  // A path stored before its name was mapped ("What?.txt"): its file goes by its mapped path
  // now, and the backup under this one is done with.
  if (platform::CurrentWindowsForm(path) != path) return DiskPresence::kGone;
  platform::FileInfo info;
  const int error = platform::CurrentFileSystem().StatWalked(path, &info);
  if (error == ENOENT || error == ENOTDIR) return DiskPresence::kGone;
  if (error != 0) return DiskPresence::kUnknown;
  constexpr uint32_t kNotAFile =
      platform::kAttrDirectory | platform::kAttrReparsePoint | platform::kAttrDevice;
  return (info.attributes & kNotAFile) != 0 ? DiskPresence::kOther : DiskPresence::kRegularFile;
}

bool SelectionCoversFile(const ConfigurationStore& store, const std::string& path) {
  const BackupSetList& sets = store.sets();
  if (sets.exclusions.count(path) != 0 || IsBlackListed(path)) return false;
  // In a folder the user unticked no set takes it, and the file-system selection does not.
  if (store.file_system().InUntickedFolder(path)) return false;
  for (const BackupSet& set : sets.sets) {
    if (set.selected() && set.SetAcceptsFile(path)) return true;
  }
  return !IsExcludedState(store.file_system().GetState(path));
}

int32_t ConfirmPendingDeletions(const ConfigurationStore& store, FileStateDb& states,
                                const UnlistedFolders* unlisted) {
  std::optional<PathSet> pending = states.ListByState(FILE_STATE_PENDING);
  if (!pending) return RESULT_FILE_STATE_CORRUPT;
  PathList kept;
  size_t volume_absent = 0;
  for (const std::string& path : *pending) {
    if (ThreadShouldStop()) return RESULT_CANCELLED;
    if (IsClientDataFile(path)) continue;
    const DiskPresence presence =
        unlisted != nullptr && unlisted->Covers(path) ? DiskPresence::kUnknown : LookOnDisk(path);
    if (presence == DiskPresence::kGone && !platform::CurrentVolumes().IsVolumeMounted(path)) {
      ++volume_absent;  // its folder is empty or missing: that says nothing about the file
      kept.push_back(path);
    } else if (presence == DiskPresence::kUnknown ||
               (presence == DiskPresence::kRegularFile && SelectionCoversFile(store, path))) {
      kept.push_back(path);
    }
  }
  if (kept.empty()) return RESULT_OK;
  if (kept.size() > volume_absent) {
    LogWarning(
        "Not deleting %zu files from the Zarn servers: they are still on disk and selected, or "
        "could not be examined",
        kept.size() - volume_absent);
  }
  if (volume_absent > 0) {
    LogWarning("Skipped deleting %zu files from the Zarn servers: their volume is not mounted",
               volume_absent);
  }
  return states.SetStates(kept, FILE_STATE_FULL) ? RESULT_OK : RESULT_FILE_STATE_CORRUPT;
}

}  // namespace zarn
