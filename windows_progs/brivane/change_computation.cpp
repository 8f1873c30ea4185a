#include "brivane/change_computation.h"

#include <cerrno>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "brivane/prepared_file.h"
#include "core/black_list.h"
#include "core/change_database.h"
#include "core/configuration_store.h"
#include "core/file_time.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/result_codes.h"
#include "core/scan_cache.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// Folders, temporary files and symbolic links are never sent; devices are never opened.
constexpr uint32_t kNotSentMask = platform::kAttrDirectory | platform::kAttrReparsePoint |
                                  0x100 /* temporary */ | platform::kAttrDevice;

bool IsOwnUpload(const std::string& path) { return IsClientDataFile(path); }

// The change database names a file by device and path, compared exactly.
std::string RecordKey(const VolumeFile& v) { return v.device + '\n' + v.path; }

}  // namespace

int64_t WholeFileEstimate(int64_t n) {
  const int64_t padded = n - n % 8 + 8;
  return (padded + 8) / 9 * 12;
}

int64_t PatchEstimate(int64_t blocks) {
  // 64-bit: a patch of a large file overflowed the 32-bit form.
  const int64_t p = blocks * kChangeBlockSize;
  return (p + 16) / 9 * 12;
}

int32_t ComputeChanges(BackupSetPaths& backup_set, FileStateDb& states, const Manifest& manifest,
                       HistoryEntry& history, ChangeSummary& summary,
                       const UnlistedFolders* unlisted) {
  summary.changes.clear();
  summary.total = 0;
  summary.left_out = 0;
  summary.estimate = 0;
  const int64_t cutoff = GetNowFileTime();

  // A first run finds every file new, an incremental every one tracked: the states are noted
  // beside the set's own paths rather than in tables of their own.
  if (!states.ReadStates(backup_set)) return RESULT_FILE_STATE_CORRUPT;

  // Changes of files the run does not cover would pile up for ever.
  VolumeFileArray outside;
  // A tracked file without a change record up to the cut-off folds to "unchanged"; asking the
  // change database about each of them (a connection and two queries a file) made every run
  // cost the size of the whole tree. The filter-log lock keeps the records still meanwhile.
  std::unordered_set<std::string> recorded;
  bool read = true;
  for (const VolumeFile& v : GetChangedFiles(cutoff, &read)) {
    recorded.insert(RecordKey(v));
    const std::string path = JoinVolumePath(v);
    if (path.empty() || !backup_set.Contains(path)) outside.push_back(v);
  }
  // Read in part, the records would make changed files look unchanged; nothing is decided.
  if (!read) return FILTER_DB_FAILED;
  if (!outside.empty()) ClearFileChangesUpTo(outside, cutoff);

  PathList drop;
  PathList same;
  PathList fresh;
  // What lies below a folder that could not be listed is unknown: nothing there is gone.
  auto unknown_below = [unlisted](const std::string& path) {
    return unlisted != nullptr && unlisted->Covers(path);
  };
  // Paths found gone or found to be folders: the scan cache lists files that exist, and the
  // change log may not have said (a watcher that was stopped, a folder renamed long ago).
  PathList not_files;
  auto note_stat = [&not_files, &unknown_below](const std::string& path, int error,
                                                const platform::FileInfo& info) {
    if ((error == ENOENT || error == ENOTDIR ||
         (error == 0 && (info.attributes & platform::kAttrDirectory) != 0)) &&
        !unknown_below(path))
      not_files.push_back(path);
  };
  platform::FileSystem& fs = platform::CurrentFileSystem();
  // A changed file is listed by its detail's copy of the path.
  auto send = [&](const std::string& path, const HistoryFigures& detail) {
    history.details[path] = detail;
    summary.changes.push_back(*history.details.StoredPath(path));
  };
  // Never mistaken for a deletion: the file is still there. Left out this run and told, it
  // keeps its state and is looked at again by the next.
  auto leave_out = [&](const std::string& path, int error) {
    if (error == ELOOP) {
      // Reached without following a link a user could have placed on its path (a folder
      // swapped for one): never read through it.
      LogWarning("Not backing up %s this time: a link stands on its path", path.c_str());
    } else {
      LogError("Failed to open file for backup: (%d: %s)", error, path.c_str());
    }
    history.files += 1;
    HistoryFigures detail;
    detail.flags = HISTORY_FULL_FILE | HISTORY_FAILED;
    history.details[path] = detail;
    ++summary.left_out;
  };
  if (unlisted != nullptr) {
    for (const std::string& folder : unlisted->folders()) {
      history.files += 1;
      HistoryFigures detail;
      detail.flags = HISTORY_FULL_FILE | HISTORY_FAILED;
      history.details[folder] = detail;
      ++summary.left_out;
    }
  }
  std::string path;  // reused: the platform's calls take strings
  for (const BackupSetPaths::Entry& entry : backup_set) {
    path.assign(entry.path);
    if (ThreadShouldStop()) return RESULT_CANCELLED;
    if (IsBlackListed(path)) {
      drop.push_back(path);
      continue;
    }
    const bool own_upload = IsOwnUpload(path);
    if (own_upload && entry.value.state == FILE_STATE_TRACKED) continue;
    platform::FileInfo info;
    const int error = fs.StatWalked(path, &info);
    if (error == ELOOP) {
      leave_out(path, error);
      continue;
    }
    if (entry.value.state != FILE_STATE_TRACKED) {
      if (!own_upload) note_stat(path, error, info);
      if (error != 0) {
        if (own_upload) continue;
        if (platform::IsNothingThere(error)) {
          if (!unknown_below(path)) drop.push_back(path);
        } else {
          leave_out(path, error);
        }
        continue;
      }
      if ((info.attributes & kNotSentMask) != 0) continue;
      const int64_t n = info.size;
      const int64_t m = info.modification_time;
      history.files += 1;
      history.size += n;
      HistoryFigures detail;
      detail.flags = HISTORY_FULL_FILE;
      detail.patch_size = n;  // what goes out: the history's encoded and sent sizes add it up
      detail.file_size = n;
      detail.mtime = m;
      if (entry.value.state != FILE_STATE_FULL) fresh.push_back(path);
      if (manifest.HasFile(path, 0) &&
          manifest.GetLatestModifiedTime(path) >= static_cast<uint32_t>(m) &&
          manifest.GetFileSize(path) == n - n % 8 + 8) {
        same.push_back(path);
        continue;
      }
      send(path, detail);
      summary.total += n;
      summary.estimate += WholeFileEstimate(n);
      continue;
    }
    note_stat(path, error, info);
    if (error != 0 && !platform::IsNothingThere(error)) {
      leave_out(path, error);
      continue;
    }
    if (error != 0 || (info.attributes & kNotSentMask) != 0) {
      if (!unknown_below(path)) drop.push_back(path);
      continue;
    }
    const int64_t n = info.size;
    history.files += 1;
    history.size += n;
    HistoryFigures detail;
    detail.file_size = n;
    detail.mtime = info.modification_time;
    const VolumeFile volume_file = SplitVolumePath(path);
    const ChangeRanges ranges = recorded.count(RecordKey(volume_file)) != 0
                                    ? GetChangedRanges(volume_file, cutoff)
                                    : ChangeRanges();
    if (!ranges.complete) return FILTER_DB_FAILED;
    if (ranges.kind == CHANGE_REMOVED) {
      // The records end in a removal, yet the file is there (put back under its name without a
      // record of it): it goes whole, never as a deletion. Live spellings that differ only in
      // case are dropped (the deletion check keeps any that is still on disk and selected).
      for (std::string& variant : manifest.ListLiveCaseVariants(path)) {
        if (variant != path) drop.push_back(std::move(variant));
      }
    }
    if (ranges.kind == CHANGE_BLOCKS) {
      if (ranges.blocks.empty() && ranges.size == -1) continue;
      const int64_t k = static_cast<int64_t>(ranges.blocks.size());
      detail.flags = HISTORY_PATCH;
      detail.patch_size = k * kChangeBlockSize;
      summary.total += detail.patch_size;
      summary.estimate += PatchEstimate(k);
    } else {
      detail.flags = HISTORY_FULL_FILE;
      detail.patch_size = n;
      summary.total += n;
      summary.estimate += WholeFileEstimate(n);
    }
    send(path, detail);
  }

  if (!drop.empty()) {
    FolderStateStore folders;
    folders.RemoveFolders(drop);
  }
  ForgetCachedPaths(not_files);
  if (!states.SetStates(drop, FILE_STATE_PENDING) || !states.SetStates(same, FILE_STATE_TRACKED) ||
      !states.SetStates(fresh, FILE_STATE_FULL)) {
    return RESULT_FILE_STATE_CORRUPT;
  }
  return RESULT_OK;
}

}  // namespace zarn
