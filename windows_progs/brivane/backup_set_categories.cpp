#include "brivane/backup_set_categories.h"

#include <algorithm>
#include <memory>
#include <span>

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
#include "platform/windows_path.h"

namespace zarn {

bool WriteCategoryEntry(const ConfigurationStore& store, std::span<const std::string> paths,
                        BackupSetPaths& backup_set, std::string& out) {
  const BackupSetList& sets = store.sets();
  for (const std::string& path : paths) {
    if (ThreadShouldStop()) return false;
    std::string positions;
    for (size_t i = 0; i < sets.sets.size(); ++i) {
      const BackupSet& set = sets.sets[i];
      if (!set.selected() || !set.SetAcceptsFile(path)) continue;
      if (!positions.empty()) positions += ',';
      positions += std::to_string(i);
    }
    if (positions.empty() || store.file_system().InUntickedFolder(path)) continue;
    if (!backup_set.Insert(path)) continue;
    out += path;
    out += '|';
    out += positions;
    out += '\n';
  }
  return true;
}

namespace {

// The SetMapFile, written as its lines come so that a large selection's description is never
// held whole. Without a file the lines are dropped.
class SetMapWriter {
 public:
  SetMapWriter() {
    platform::OpenOptions options;
    options.access = platform::FileAccess::kWrite;
    options.disposition = platform::FileDisposition::kCreateAlways;
    options.owner = platform::FileOwner::kProcess;  // in the shared data folder: never through a link
    if (platform::CurrentFileSystem().Open(GetDataFilePath(6), options, &file_) != 0) {
      file_.reset();
    }
  }
  ~SetMapWriter() { Close(); }
  SetMapWriter(const SetMapWriter&) = delete;
  SetMapWriter& operator=(const SetMapWriter&) = delete;

  std::string& text() { return text_; }
  // Writes out what is held once it is large.
  void Flush(bool all = false) {
    if (!all && text_.size() < kFlushBytes) return;
    if (file_ && !text_.empty()) file_->Write(text_.data(), text_.size());
    text_.clear();
  }
  void Close() {
    Flush(true);
    if (file_) file_->Close();
    file_.reset();
  }

 private:
  static constexpr size_t kFlushBytes = 64 * 1024;
  std::unique_ptr<platform::File> file_;
  std::string text_;
};

// Paths looked at a time: the lines are written out between slices, and the scan cache is read
// a slice at a time (a large cache is never held whole).
constexpr size_t kSlice = 1024;

// WriteCategoryEntry over the paths a slice at a time, the lines written out between slices.
bool WriteCategoryEntries(const ConfigurationStore& store, const std::vector<std::string>& paths,
                          BackupSetPaths& backup_set, SetMapWriter& out) {
  for (size_t at = 0; at < paths.size(); at += kSlice) {
    const size_t count = std::min(kSlice, paths.size() - at);
    if (!WriteCategoryEntry(store, std::span(paths).subspan(at, count), backup_set, out.text())) {
      return false;
    }
    out.Flush();
  }
  return true;
}

// Adds the manifest's live files that the set lacks but that are on disk and selected; their
// number. False in *stopped when the thread was asked to stop.
size_t AddMissedLiveFiles(const ConfigurationStore& store, const Manifest& manifest,
                          const UnlistedFolders* unlisted, BackupSetPaths& backup_set,
                          SetMapWriter& out, bool* stopped) {
  std::vector<std::string> candidates;
  manifest.ForEachFile([&](const ManifestFile& file) {
    const std::string_view path = file.GetPath();
    if (file.GetNewest().IsLive() && !backup_set.Contains(path) &&
        !IsClientDataFile(path))
      candidates.emplace_back(path);
  });
  size_t missed = 0;
  for (const std::string& path : candidates) {
    if (ThreadShouldStop()) {
      *stopped = true;
      break;
    }
    const bool unknown_below = unlisted != nullptr && unlisted->Covers(path);
    if ((!unknown_below && LookOnDisk(path) != DiskPresence::kRegularFile) ||
        !SelectionCoversFile(store, path))
      continue;
    const size_t before = backup_set.size();
    if (!WriteCategoryEntry(store, std::span(&path, 1), backup_set, out.text())) {
      *stopped = true;
      break;
    }
    out.Flush();
    backup_set.Insert(path);  // covered by the file-system selection alone: no line
    if (backup_set.size() > before) ++missed;
  }
  return missed;
}

}  // namespace

bool WriteBackupSetCategories(const ConfigurationStore& store, int64_t cutoff,
                              BackupSetPaths& backup_set, const Manifest* manifest,
                              bool* changes_read, const UnlistedFolders* unlisted) {
  const BackupSetList& sets = store.sets();
  SetMapWriter out;
  std::string& text = out.text();
  text = "CATEGORIES\n";
  for (size_t i = 0; i < sets.sets.size(); ++i) {
    text += std::to_string(i) + "|" + sets.sets[i].name() + "\n";
  }
  text += "\nFILES\n";

  auto describe = [&](std::vector<std::string>& paths) {
    return WriteCategoryEntries(store, paths, backup_set, out);
  };
  bool stopped = !ScanCache::LoadInSlices(ScanKind::kSet, kSlice, describe);
  if (!stopped && !ThreadShouldStop()) {
    std::vector<std::string> changed;
    std::vector<std::string> not_files;
    for (const VolumeFile& v : GetChangedFiles(cutoff, changes_read)) {
      std::string path = platform::CurrentWindowsForm(JoinVolumePath(v));
      if (path.empty()) continue;
      const DiskPresence presence = LookOnDisk(path);
      (presence == DiskPresence::kGone || presence == DiskPresence::kOther ? not_files : changed)
          .push_back(std::move(path));
    }
    stopped = !WriteCategoryEntries(store, changed, backup_set, out);
    // A path where no file stands now (deleted, renamed away, a folder) still joins the set,
    // where the run settles it, but is not described: the description lists existing files.
    std::string undescribed;
    stopped = stopped || !WriteCategoryEntry(store, not_files, backup_set, undescribed);
    changed.insert(changed.end(), std::make_move_iterator(not_files.begin()),
                   std::make_move_iterator(not_files.end()));
    if (!stopped) {
      const FolderTree& selection = store.file_system();
      auto collect = [&](std::vector<std::string>& paths) {
        return !selection.CollectIncludedPaths(&backup_set, paths);
      };
      stopped = selection.CollectIncludedPaths(&backup_set, changed) ||
                !ScanCache::LoadInSlices(ScanKind::kFs, kSlice, collect);
    }
  } else {
    stopped = true;
  }
  if (!stopped && !ThreadShouldStop()) {
    for (const std::string& path : sets.exclusions) backup_set.Erase(path);
  } else {
    stopped = true;
  }
  if (!stopped && manifest != nullptr) {
    if (const size_t missed =
            AddMissedLiveFiles(store, *manifest, unlisted, backup_set, out, &stopped)) {
      LogWarning("The scan cache lacked %zu backed-up files that are still selected; both scans "
                 "are due",
                 missed);
      SetSetScanPending(true);
      SetFsScanPending(true);
    }
  }

  // The description goes out as it stands even after a stop: lines already written are true.
  out.Close();
  return !stopped;
}

}  // namespace zarn
