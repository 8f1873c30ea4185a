// The selection synchroniser: keeps the two places where the user chooses what to back up in
// step. Backup sets match files (each set's matched files); the file-system tree
// (ConfigurationStore::file_system) selects folders and single files. The synchroniser holds,
// for every file some set matched, whether it is selected (the set-file table), records files
// the user took out of a selected set in the store's exclusion set, mirrors file and folder
// choices into the file-system tree, and feeds every change to the size calculator. A pass on a
// worker re-derives the set-file table from the file-system tree after the user changed
// folders. SaveSelection writes it all back to the configuration file.
//
// Threads: the GUI thread (every operation unless noted), the pass's worker, the worker that
// constructs the object, a set editor's scan worker (Sync) and the calculator's thread.
// Locks, always taken in this order: the set-list lock (shared by readers: passes, exclusions,
// saving; exclusive for Sync and LockSetsForChange), the table lock (set-file table and
// exclusion set), the tree lock (file-system tree). Long work takes them in chunks and, between
// two chunks, lets a caller that waits for one of them in first: a row being painted never
// waits for a whole pass, a second start or a close waits for one chunk at most, and the set
// list is never changed while a pass reads it. Size changes are queued, never waited for.
//
// The selection reaches the filter's list of watched folders only when it is saved.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "brivane_configuration/model/set_file_table.h"
#include "brivane_configuration/model/size_calculator.h"
#include "core/backup_set.h"
#include "core/configuration_store.h"
#include "core/folder_tree.h"
#include "core/worker_thread.h"

namespace zarn {

// What a set scan changed, for taking it back (SelectionSync::Sync, UndoSync).
struct SyncUndo {
  struct Entry {
    std::string path;
    std::optional<FolderState> table;  // nullopt: the path had no entry
    FolderState tree = FOLDER_EXCLUDED;
    bool excluded = false;  // in the exclusion set
  };
  std::vector<Entry> entries;
};

// What a set's matched files come to now: their combined state (SelectionSync::GetFilesState),
// and how many of them are selected, with the sizes they were matched with: what the set backs up.
struct FilesFigures {
  FolderState state = FOLDER_EXCLUDED;
  int64_t selected_files = 0;
  int64_t selected_bytes = 0;
  bool operator==(const FilesFigures&) const = default;
};

// Runs a function on the program's GUI thread, later (the program posts it to the
// application). Called from worker threads.
using GuiPoster = std::function<void(std::function<void()>)>;

class SelectionSync {
 public:
  // Entries of the set-file table a pass works per taking of the locks.
  static constexpr size_t kPassChunk = 32;
  // Paths of the set scan Sync works per taking of the locks.
  static constexpr size_t kSyncChunk = 64;

  // On the worker that loads the configuration: starts the size calculator, queues the
  // file-system selection from its top-most changes down (states 0 and 2 exclude, others
  // include), then Sync for all sets. A stop request of that worker cuts the Sync short.
  SelectionSync(ConfigurationStore& store, GuiPoster post);
  // GUI thread: stops a running pass (one chunk at most) and the calculator. A pass end that was
  // posted already is dropped when it arrives.
  ~SelectionSync();
  SelectionSync(const SelectionSync&) = delete;
  SelectionSync& operator=(const SelectionSync&) = delete;

  // Rescans one set (set given: index is its place in the store's list, -1 for a new set;
  // *files_found counts the files seen as the scan walks) or, with set null, every set when the
  // parameter "options.set_scan" asks for it; then records every path of the scan cache's set
  // list in the set-file table, the file-system tree and the calculator. Any worker; a stop
  // request of the calling worker ends it between chunks.
  // With undo, every entry, tree state and exclusion the recording changes is noted first, so
  // that UndoSync can put them back when the user cancels the scan.
  void Sync(BackupSet* set, std::atomic<int64_t>* files_found, int index,
            struct SyncUndo* undo = nullptr);
  // Puts back what a Sync recorded in undo (latest change first) and queues the sizes again.
  // The scan cache keeps the paths the scan added: they are filtered by each set's rules on
  // use. Any thread but the one whose Sync is still running.
  void UndoSync(const SyncUndo& undo);

  // Starts a pass, stopping a running one first. on_done (may be empty) runs on the GUI thread
  // when this pass ends; a pass that a later Start or the destructor stopped announces nothing,
  // so two quick starts give one end.
  void Start(std::function<void()> on_done);
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  // The calculator is idle and no pass runs.
  bool IsIdle() const { return calculator_.IsIdle() && !IsRunning(); }
  // The selection's totals. Any thread.
  void GetTotals(int64_t* files, int64_t* bytes) const;

  // Sets the path's state in the file-system tree to 7 (0) and queues the folder's size change.
  void IncludeFolder(const std::string& path);
  void ExcludeFolder(const std::string& path, bool ignore_black_list);
  // ExcludeFolder for the user's own choice: the path is unticked (FolderTree::Untick), so that
  // no set takes what lies below it, also what appears there later, until it is included again.
  void UntickFolder(const std::string& path);
  // The folders of a set's own tree that unticks in the file-system tree keep the set from: each
  // folder the tree includes that is unticked or lies in an unticked folder, and each unticked
  // folder below one it includes. The set takes nothing there (FolderTree::InUntickedFolder):
  // its editor shows them out.
  std::vector<std::string> UntickedInSet(const FolderTree& set_folders) const;
  // The user ticked again, in a set's editor, a folder of UntickedInSet: the set is to take it.
  // When the folder itself was unticked, the untick goes (state 0 without the mark: the sets take
  // its files again); when it lies in an unticked folder, it is included in the file-system tree
  // (the only way to take it out of the untick above it). True in the first case. The size change
  // is queued.
  bool TickAgainForSet(const std::string& path);

  // The path's state in the file-system tree.
  FolderState GetFolderState(const std::string& path) const;
  // GetFolderState of each path under one hold of the tree (an empty path: 0); fastest when the
  // paths of one folder follow each other.
  std::vector<FolderState> GetFolderStates(const std::vector<std::string>& paths) const;
  // The path's entry in the set-file table; 0 without one.
  FolderState GetFileState(const std::string& path) const;
  // For a path with an entry: out of the exclusion set, entry 7. With queue, the path's size
  // change is queued.
  void IncludeFile(const std::string& path, bool queue);
  // For a path with an entry: into the exclusion set when a selected set matched it, entry 0.
  void ExcludeFile(const std::string& path, bool queue);
  // For every path with an entry: file-system tree and entry 7; then one size change for the
  // whole set.
  void IncludeFiles(const PathSet& paths);
  // The files of a set switched off or removed (the list shows it so already): entry and
  // file-system tree 0 for every path with an entry that nothing else selected covers, that is
  // no selected set matched it and the folder holding it is not itself selected in the
  // file-system tree; then one size change for the files taken out.
  void ExcludeFiles(const PathSet& paths);
  // Over the paths with an entry: 2 when some are 7 and some 0 or 8, else 6 when some are 7,
  // else 0.
  FolderState GetFilesState(const PathSet& paths) const;
  // What a set's matched files come to now (FilesFigures).
  FilesFigures GetFilesFigures(const MatchedFileSizes& files) const;
  // GetFilesFigures of every set's matched files, in list order. A worker's job (a set of many
  // files costs many look-ups): the locks are taken set by set, letting waiting callers in
  // between. Cut short (fewer than sets) by a stop request of the calling worker.
  std::vector<FilesFigures> GetSetsFilesFigures() const;

  // Rebuilds the exclusion set (every matched file of a selected set whose entry is 0 or
  // missing), saves the configuration in one transaction and, once saved, gives the filter the
  // saved selection's watched folders. False when the save failed (the file is unchanged). A
  // worker's job: it may wait for the database.
  bool SaveSelection();

  // The file-system tree's RemovePath, under the tree lock.
  void RemoveFileSystemPath(const std::string& path);
  // The file-system tree's ListStoredPathsUnder, each item with whether the user unticked it,
  // under the tree lock.
  struct FolderChoice {
    PathStateItem item;
    bool unticked = false;
  };
  std::vector<FolderChoice> ListFileSystemChoicesUnder(const std::string& path) const;

  // The store's set list, held for reading by several or for changing by one. Every change of
  // the list or of a set in it (flags, rules, folders, ClearFiles) is made under
  // LockSetsForChange. Hold it briefly and call no operation of this object meanwhile.
  class ReadSets {
   public:
    const BackupSetList& operator*() const { return *list_; }
    const BackupSetList* operator->() const { return list_; }

   private:
    friend class SelectionSync;
    ReadSets(std::shared_lock<std::shared_mutex> hold, const BackupSetList& list)
        : hold_(std::move(hold)), list_(&list) {}
    std::shared_lock<std::shared_mutex> hold_;
    const BackupSetList* list_;
  };
  class EditSets {
   public:
    BackupSetList& operator*() const { return *list_; }
    BackupSetList* operator->() const { return list_; }

   private:
    friend class SelectionSync;
    EditSets(std::unique_lock<std::shared_mutex> hold, BackupSetList& list)
        : hold_(std::move(hold)), list_(&list) {}
    std::unique_lock<std::shared_mutex> hold_;
    BackupSetList* list_;
  };
  ReadSets LockSetsForReading() const;
  EditSets LockSetsForChange();

 private:
  struct Alive {
    SelectionSync* self;
  };
  class Turn;

  // Between two chunks of a worker's: waits until callers that wait for a lock have had it.
  void LetWaitingCallersIn() const;

  void RunPass(uint64_t generation, std::weak_ptr<Alive> alive);
  void PassEnded(uint64_t generation);
  // Under the set-list (shared) and table locks: into the exclusion set when a selected set
  // matched the path.
  void ExcludeLocked(const std::string& path);
  // Under the table and tree locks, in chunks: the entry and tree state of every path with an
  // entry for which keep is false. The paths changed.
  PathSet SetFiles(const PathSet& paths, FolderState state,
                   const std::function<bool(const std::string&)>& keep);
  // Under the set-list (shared) lock: some selected set matched the path.
  bool SelectedSetMatched(const std::string& path) const;

  ConfigurationStore& store_;
  GuiPoster post_;
  mutable std::shared_mutex sets_lock_;
  mutable std::mutex table_lock_;
  mutable std::mutex tree_lock_;
  // Callers outside the workers waiting for one of the locks.
  mutable std::atomic<int> waiting_{0};
  // Changed whenever the set list may have changed; under the set-list lock.
  uint64_t sets_version_ = 0;
  SetFileTable table_;  // with the store's exclusion set, under table_lock_
  SizeCalculator calculator_;
  std::atomic<bool> running_{false};
  // GUI thread only.
  uint64_t generation_ = 0;
  std::function<void()> on_done_;
  std::shared_ptr<Alive> alive_;
  std::unique_ptr<WorkerThread> pass_;  // last: stopped before the rest goes
};

}  // namespace zarn
