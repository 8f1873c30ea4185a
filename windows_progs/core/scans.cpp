#include "core/scans.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/black_list.h"
#include "core/filter_list.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "core/volume_map.h"
#include "core/worker_thread.h"
#include "platform/clock.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// Batches of the file-system scan are written once they exceed this many paths.
constexpr size_t kFsBatchLimit = 5000;

std::string WithoutSlash(std::string path) {
  while (path.size() > 3 && path.back() == '\\') path.pop_back();
  return path;
}

// What every scan leaves out whatever the selection says: the pseudo file systems and
// folders whose black-list state is 7. One reference to the black list for the whole scan.
class ScanExclusions {
 public:
  ScanExclusions() : black_(AcquireBlackList()) {
    for (const std::string& mount : ListPseudoMountPoints()) pseudo_.insert(WithoutSlash(mount));
  }
  bool Skips(const std::string& path) const {
    return pseudo_.count(WithoutSlash(path)) != 0 || black_->GetState(path) == FOLDER_INCLUDED;
  }
  // Whether entries of a folder that is not skipped need their own test: only when the black
  // list has a node at the folder can an entry's state differ from the folder's.
  bool MaySkipEntriesOf(const std::string& folder) const {
    return black_->FindPathNode(folder) != nullptr;
  }

 private:
  BlackListRef black_;
  std::unordered_set<std::string> pseudo_;
};

std::string Join(const std::string& folder, const std::string& name) {
  return folder.back() == '\\' ? folder + name : folder + "\\" + name;
}

// Lists a folder. A folder that is there but cannot be listed is logged and noted: what it
// holds is not backed up.
bool ListEntries(const std::string& folder, std::vector<platform::DirEntry>* entries,
                 UnlistedFolders* unlisted) {
  entries->clear();
  const int error = platform::CurrentFileSystem().ListFolderWalked(folder, entries);
  if (error != 0 && !platform::IsNothingThere(error)) {
    LogError("Unable to list folder for backup: (%d: %s)", error, folder.c_str());
    if (unlisted) unlisted->Add(folder);
  }
  return error == 0;
}

// kUnreadable: there, but its kind cannot be read (a path too long for the system, an I/O
// error, a link a user placed on its path). The scans keep such a path as a file, so that the
// run that backs it up tells the user it could not.
enum class PathKind { kNone, kFile, kFolder, kOther, kUnreadable };

PathKind StatPath(const std::string& path) {
  platform::FileInfo info;
  if (const int error = platform::CurrentFileSystem().StatWalked(path, &info))
    return platform::IsNothingThere(error) ? PathKind::kNone : PathKind::kUnreadable;
  if (info.attributes & (platform::kAttrReparsePoint | platform::kAttrDevice)) return PathKind::kOther;
  if (info.attributes & platform::kAttrDirectory) return PathKind::kFolder;
  return PathKind::kFile;
}

// State 6 (every entry included) counts too: its entries are in the set although the folder
// itself is not.
bool SomeSetCovers(const BackupSetArray& sets, const std::string& path) {
  for (const BackupSet& set : sets) {
    FolderState state = set.folders().GetState(path);
    if (state == FOLDER_SELECTED_EXCEPT || state == FOLDER_INCLUDED ||
        state == FOLDER_CONTENTS_INCLUDED)
      return true;
  }
  return false;
}

// Writes the file-system scan's batches on a thread of its own, so that listing folders and
// writing rows overlap: the scan takes about as long as the slower of the two. The lister
// blocks while kQueuedBatches batches wait, so memory stays at a few batches whatever the
// number of files. Each batch is sorted before it is queued: listings come in the file
// system's order, which scatters a batch over the whole path index; in sorted order each batch
// touches a few neighbouring index pages. Used by the listing thread only.
class BatchWriterThread {
 public:
  BatchWriterThread() : writer_(ScanKind::kFs) {
    try {
      thread_ = std::thread([this] { Run(); });
    } catch (const std::system_error&) {
      // Without a thread of its own the batches are written by the lister as they come.
    }
  }
  // Drops the batches still waiting; the one being written is finished.
  ~BatchWriterThread() { Stop(true); }
  BatchWriterThread(const BatchWriterThread&) = delete;
  BatchWriterThread& operator=(const BatchWriterThread&) = delete;

  // Queues a batch and gives back an empty one to fill: a written batch when one has come back,
  // whose strings are freed here, by the thread that made them, and whose room is reused.
  std::vector<std::string> Hand(std::vector<std::string>&& batch) {
    std::sort(batch.begin(), batch.end());
    if (!thread_.joinable()) {
      Write(batch);
      batch.clear();
      return std::move(batch);
    }
    std::vector<std::string> empty;
    {
      std::unique_lock<std::mutex> guard(lock_);
      changed_.wait(guard, [this] { return queue_.size() < kQueuedBatches; });
      queue_.push_back(std::move(batch));
      if (!written_.empty()) {
        empty = std::move(written_.back());
        written_.pop_back();
      }
      changed_.notify_all();
    }
    empty.clear();
    return empty;
  }

  // Writes every batch handed over; true when every write succeeded.
  bool Finish() {
    Stop(false);
    return !failed_;
  }

 private:
  static constexpr size_t kQueuedBatches = 2;

  void Stop(bool drop_waiting) {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (drop_waiting) queue_.clear();
      closing_ = true;
      changed_.notify_all();
    }
    thread_.join();
  }

  void Run() {
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
      changed_.wait(guard, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::vector<std::string> batch = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
      guard.unlock();
      Write(batch);
      guard.lock();
      written_.push_back(std::move(batch));
    }
  }

  void Write(const std::vector<std::string>& batch) {
    if (writer_.Add(&batch, nullptr) != 0) failed_ = true;
  }

  ScanCacheWriter writer_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::vector<std::string>> queue_;
  std::vector<std::vector<std::string>> written_;  // on their way back to the lister: a few
  bool closing_ = false;
  std::atomic<bool> failed_{false};
  std::thread thread_;
};

}  // namespace

bool ScanBackupSets(const ConfigurationStore& store, const BackupSet* one,
                    std::atomic<int64_t>* files_found, UnlistedFolders* unlisted) {
  if (files_found) files_found->store(0, std::memory_order_relaxed);
  BackupSetArray sets;
  if (one)
    sets.push_back(*one);
  else
    sets = store.sets().sets;

  std::deque<std::string> work;
  for (const BackupSet& set : sets) {
    for (const PathStateItem& item : set.folders().ListPathsByState(2, -1)) {
      if (!IsExcludedState(item.state)) work.push_back(item.path);
    }
    if (ThreadShouldStop()) return false;
  }

  ScanExclusions exclusions;
  std::unordered_set<std::string> visited;
  std::vector<std::string> found;
  std::vector<std::string> unreadable;
  std::vector<platform::DirEntry> entries;
  while (!work.empty()) {
    std::string path = std::move(work.front());
    work.pop_front();
    if (!visited.insert(path).second || exclusions.Skips(path)) {
      if (ThreadShouldStop()) return false;
      continue;
    }
    if (path.size() == 2 && path[1] == ':') path += '\\';
    PathKind kind = StatPath(path);
    if (kind == PathKind::kFile) {
      found.push_back(path);
    } else if (kind == PathKind::kUnreadable) {
      // Whatever the rules would say of it: they cannot be asked.
      if (SomeSetCovers(sets, path)) unreadable.push_back(path);
    } else if (kind == PathKind::kFolder && SomeSetCovers(sets, path) &&
               ListEntries(path, &entries, unlisted)) {
      for (const platform::DirEntry& entry : entries) {
        if (entry.kind == platform::EntryKind::kFolder)
          work.push_back(Join(path, entry.name));
        else if (entry.kind == platform::EntryKind::kFile)
          found.push_back(Join(path, entry.name));
      }
      if (ThreadShouldStop()) return false;
    }
    if (files_found) files_found->store(static_cast<int64_t>(found.size()), std::memory_order_relaxed);
    if (ThreadShouldStop()) return false;
  }

  std::vector<std::string> matched = std::move(unreadable);
  for (const std::string& file : found) {
    for (const BackupSet& set : sets) {
      if (set.SetAcceptsFile(file)) {
        matched.push_back(file);
        break;
      }
    }
  }
  bool written = true;
  if (!one) written = ScanCache::InvalidateSets() == 0;
  written = AddCachedSetPaths(matched) == 0 && written;
  if (!one && written) SetSetScanPending(false);
  return true;
}

bool ConfigurationStore::ScanFileSystem(UnlistedFolders* unlisted) {
  SetLastScan(platform::CurrentClock().NowUnix());
  std::deque<std::string> work;
  for (const PathStateItem& item : tree_->ListPathsByState(0, -1)) {
    if (IsExcludedState(item.state)) continue;
    work.push_back(item.path);
    if (ThreadShouldStop()) return false;
  }

  ScanExclusions exclusions;
  std::vector<std::string> found;
  found.reserve(kFsBatchLimit + 1);
  std::vector<platform::DirEntry> entries;
  BatchWriterThread writer;
  while (!work.empty()) {
    std::string path = std::move(work.front());
    work.pop_front();
    PathKind kind = StatPath(path);
    if (kind == PathKind::kFile || (kind == PathKind::kUnreadable && !exclusions.Skips(path))) {
      found.push_back(path);
    } else if (kind == PathKind::kFolder && !exclusions.Skips(path) &&
               !IsExcludedState(tree_->GetState(path)) &&
               ListEntries(path, &entries, unlisted)) {
      bool test_entries = exclusions.MaySkipEntriesOf(path);
      for (const platform::DirEntry& entry : entries) {
        if (entry.kind != platform::EntryKind::kFolder && entry.kind != platform::EntryKind::kFile)
          continue;
        std::string full = Join(path, entry.name);
        if ((test_entries || entry.kind == platform::EntryKind::kFolder) && exclusions.Skips(full))
          continue;
        if (entry.kind == platform::EntryKind::kFolder) {
          work.push_back(std::move(full));
          continue;
        }
        found.push_back(std::move(full));
        if (found.size() > kFsBatchLimit) {
          found = writer.Hand(std::move(found));
          found.reserve(kFsBatchLimit + 1);
        }
      }
    }
    if (ThreadShouldStop()) return false;
  }
  writer.Hand(std::move(found));
  if (writer.Finish()) SetFsScanPending(false);
  return true;
}

void UpdateFilterFolderList(const ConfigurationStore& store) {
  // Taken from each tree on its own: merging trees node by node would let an ancestor set
  // later drop the nodes below it, and the top-most nodes alone would leave out the selected
  // folders below a folder that is only partly selected.
  std::vector<const FolderTree*> trees;
  for (const BackupSet& set : store.sets().sets) {
    if (set.selected()) trees.push_back(&set.folders());
  }
  trees.push_back(&store.file_system());
  std::set<std::string> folders;
  for (const FolderTree* tree : trees) {
    for (const PathStateItem& item : tree->ListPathsByState(2, -1)) {
      if (item.state == FOLDER_SELECTED_EXCEPT || item.state == FOLDER_CONTENTS_INCLUDED ||
          item.state == FOLDER_INCLUDED)
        folders.insert(item.path);
    }
  }
  for (const std::string& mount : ListMountPoints()) {
    for (const FolderTree* tree : trees) {
      if (!IsExcludedState(tree->GetState(mount))) {
        folders.insert(mount);
        break;
      }
    }
  }
  WriteFilterList(folders);
}

bool UpdateFilterFolderListFromSaved() {
  try {
    ConfigurationStore store;
    if (!store.Load()) {
      LogError("Unable to read the backup configuration; the folder list is not written again");
      return false;
    }
    UpdateFilterFolderList(store);
    return true;
  } catch (const std::exception& e) {
    LogError("Unable to read the backup configuration: %s", e.what());
    return false;
  }
}

}  // namespace zarn
