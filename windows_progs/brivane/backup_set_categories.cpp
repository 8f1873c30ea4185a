#include "brivane/backup_set_categories.h"

#include <memory>

#include "brivane/deletion_check.h"
#include "brivane/prepared_file.h"
#include "core/change_database.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"
#include "platform/file_system.h"

namespace zarn {

bool WriteCategoryEntry(const BackupSetList& sets, const std::vector<std::string>& paths,
                        PathSet& backup_set, std::string& out) {
  for (const std::string& path : paths) {
    if (ThreadShouldStop()) return false;
    std::string positions;
    for (size_t i = 0; i < sets.sets.size(); ++i) {
      const BackupSet& set = sets.sets[i];
      if (!set.selected() || !set.SetAcceptsFile(path)) continue;
      if (!positions.empty()) positions += ',';
      positions += std::to_string(i);
    }
    if (positions.empty()) continue;
    if (!backup_set.insert(path).second) continue;
    out += path;
    out += '|';
    out += positions;
    out += '\n';
  }
  return true;
}

namespace {

// Adds the manifest's live files that the set lacks but that are on disk and selected; their
// number. False in *stopped when the thread was asked to stop.
size_t AddMissedLiveFiles(const ConfigurationStore& store, const Manifest& manifest,
                          PathSet& backup_set, std::string& out, bool* stopped) {
  std::vector<std::string> candidates;
  manifest.ForEachFile([&](const ManifestFile& file) {
    std::string path(file.GetPath());
    if (file.GetNewest().IsLive() && !IsClientDataFile(path) && backup_set.count(path) == 0)
      candidates.push_back(std::move(path));
  });
  size_t missed = 0;
  for (const std::string& path : candidates) {
    if (ThreadShouldStop()) {
      *stopped = true;
      break;
    }
    if (LookOnDisk(path) != DiskPresence::kRegularFile || !SelectionCoversFile(store, path))
      continue;
    const size_t before = backup_set.size();
    if (!WriteCategoryEntry(store.sets(), {path}, backup_set, out)) {
      *stopped = true;
      break;
    }
    backup_set.insert(path);  // covered by the file-system selection alone: no line
    if (backup_set.size() > before) ++missed;
  }
  return missed;
}

}  // namespace

bool WriteBackupSetCategories(const ConfigurationStore& store, int64_t cutoff,
                              PathSet& backup_set, const Manifest* manifest) {
  const BackupSetList& sets = store.sets();
  std::string text = "CATEGORIES\n";
  for (size_t i = 0; i < sets.sets.size(); ++i) {
    text += std::to_string(i) + "|" + sets.sets[i].name() + "\n";
  }
  text += "\nFILES\n";

  bool stopped = !WriteCategoryEntry(sets, LoadCachedSetPaths(), backup_set, text);
  if (!stopped && !ThreadShouldStop()) {
    std::vector<std::string> changed;
    for (const VolumeFile& v : GetChangedFiles(cutoff)) {
      std::string path = JoinVolumePath(v);
      if (!path.empty()) changed.push_back(std::move(path));
    }
    stopped = !WriteCategoryEntry(sets, changed, backup_set, text);
    if (!stopped) {
      stopped = store.file_system().CollectIncludedPaths(&backup_set, changed) ||
                store.file_system().CollectIncludedPaths(&backup_set, LoadCachedFsPaths());
    }
  } else {
    stopped = true;
  }
  if (!stopped && !ThreadShouldStop()) {
    for (const std::string& path : sets.exclusions) backup_set.erase(path);
  } else {
    stopped = true;
  }
  if (!stopped && manifest != nullptr) {
    if (const size_t missed = AddMissedLiveFiles(store, *manifest, backup_set, text, &stopped)) {
      LogWarning("The scan cache lacked %zu backed-up files that are still selected; both scans "
                 "are due",
                 missed);
      SetSetScanPending(true);
      SetFsScanPending(true);
    }
  }

  // The description goes out as it stands even after a stop: lines already written are true.
  platform::OpenOptions options;
  options.access = platform::FileAccess::kWrite;
  options.disposition = platform::FileDisposition::kCreateAlways;
  options.no_follow = true;
  std::unique_ptr<platform::File> file;
  if (platform::CurrentFileSystem().Open(GetDataFilePath(6), options, &file) == 0) {
    file->Write(text.data(), text.size());
    file->Close();
  }
  return !stopped;
}

}  // namespace zarn
