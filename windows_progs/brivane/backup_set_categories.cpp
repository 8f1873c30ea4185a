#include "brivane/backup_set_categories.h"

#include <memory>

#include "core/change_database.h"
#include "core/install_paths.h"
#include "core/log.h"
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

bool WriteBackupSetCategories(const ConfigurationStore& store, int64_t cutoff,
                              PathSet& backup_set) {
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
