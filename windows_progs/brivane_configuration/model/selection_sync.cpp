/*
 * Keeps three views of the selection in step and feeds every change to the size calculator, whose
 * totals GetTotals reports. The views are the store's backup sets (sets_lock_), the per-file table
 * (table_lock_) and the file-system tree (tree_lock_). Sync matches the cached scan paths against
 * the sets chunk by chunk and writes each file's resulting state into the table and the tree.
 * RunPass then walks the table by position, aligning each entry with the tree and the exclusion
 * set, and posts its end to the GUI. Where several locks are held they are taken in the order
 * sets, table, tree, and a Turn counts outside callers as waiting so that looping workers yield
 * between chunks.
 */
#include "brivane_configuration/model/selection_sync.h"

#include <algorithm>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "brivane_configuration/model/file_sizes.h"
#include "brivane_configuration/model/save_configuration.h"
#include "core/parameters.h"
#include "core/scan_cache.h"
#include "core/scans.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

bool IsSelectedState(FolderState state) {
  // For a file, only these two tree states count as selected.
  return state == FOLDER_CONTENTS_INCLUDED || state == FOLDER_INCLUDED;
}

// The folder itself is selected: what it holds without a choice of its own is included.
bool IsSelectedFolderState(FolderState state) {
  return state == FOLDER_SELECTED_EMPTY || state == FOLDER_SELECTED_PARTIAL ||
         state == FOLDER_SELECTED_EXCEPT || state == FOLDER_INCLUDED;
}

SizeOpMode ModeOf(FolderState state) {
  // Every state but FOLDER_INCLUDED is counted as excluded by the calculator.
  return state == FOLDER_INCLUDED ? SizeOpMode::kInclude : SizeOpMode::kExclude;
}

}  // namespace

// Marks a caller from outside the workers as waiting while it takes its locks: declared before
// them, told once they are held.
class SelectionSync::Turn {
 public:
  // Counts this caller as waiting from construction; the destructor lowers the count even when
  // Taken was never reached.
  explicit Turn(const SelectionSync& sync) : waiting_(sync.waiting_) { waiting_.fetch_add(1); }
  ~Turn() { Taken(); }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;
  void Taken() {
    // taken_ keeps the count from being lowered twice.
    if (!taken_) waiting_.fetch_sub(1);
    taken_ = true;
  }

 private:
  std::atomic<int>& waiting_;
  bool taken_ = false;
};

void SelectionSync::LetWaitingCallersIn() const {
  // A mutex does not hand itself over: a worker that locks again at once would keep it.
  while (waiting_.load() > 0) std::this_thread::yield();
}

SelectionSync::ReadSets SelectionSync::LockSetsForReading() const {
  Turn turn(*this);
  std::shared_lock<std::shared_mutex> hold(sets_lock_);
  // Marked taken only once the lock is actually held.
  turn.Taken();
  // The lock moves into the returned object, so it stays held for as long as the caller keeps
  // ReadSets.
  return ReadSets(std::move(hold), store_.sets());
}

SelectionSync::EditSets SelectionSync::LockSetsForChange() {
  Turn turn(*this);
  std::unique_lock<std::shared_mutex> hold(sets_lock_);
  turn.Taken();
  // Any change holder bumps the version, which makes RunPass rebuild its matched set.
  ++sets_version_;
  return EditSets(std::move(hold), store_.sets());
}

SelectionSync::SelectionSync(ConfigurationStore& store, GuiPoster post)
    : store_(store), post_(std::move(post)), alive_(std::make_shared<Alive>(Alive{this})) {
  PathStateList changes;
  {
    std::lock_guard<std::mutex> tree(tree_lock_);
    // The tree is read under its lock; each stored node is queued, EXCLUDED and PARTIAL as exclude
    // and every other state as include.
    changes = store_.file_system().ListPathsByState(2, -1);
  }
  for (const PathStateItem& item : changes) {
    bool excluded = item.state == FOLDER_EXCLUDED || item.state == FOLDER_PARTIAL;
    calculator_.QueueFolder(item.path, excluded ? SizeOpMode::kExclude : SizeOpMode::kInclude, false);
  }
  // A first sync over every set, with no undo record.
  Sync(nullptr, nullptr, -1);
}

SelectionSync::~SelectionSync() {
  if (pass_) {
    // A running pass is stopped and joined before the object goes away.
    pass_->RequestStop();
    pass_->Join();
  }
  // Resetting alive_ turns any end-of-pass callback that is already posted into a no-op.
  alive_.reset();
}

void SelectionSync::Sync(BackupSet* set, std::atomic<int64_t>* files_found, int index,
                         SyncUndo* undo) {
  if (set) {
    // The set is copied under a shared lock so that the scan runs without holding any lock.
    BackupSet copy = [&] {
      std::shared_lock<std::shared_mutex> sets(sets_lock_);
      return *set;
    }();
    // A failed scan ends the sync before anything is changed.
    if (!ScanBackupSets(store_, &copy, files_found)) return;
  } else if (GetSetScanPending()) {
    // Without a set, a scan runs only when one is pending, and it holds the shared lock for its
    // whole length.
    std::shared_lock<std::shared_mutex> sets(sets_lock_);
    if (!ScanBackupSets(store_, nullptr, nullptr)) return;
  }

  std::vector<std::string> paths = LoadCachedSetPaths();
  // For all sets, reading every file's status is most of the work: it is done first, on several
  // threads. One set's scan reads only the files that set accepts, as it goes.
  std::vector<std::optional<int64_t>> file_sizes;
  if (!set) {
    // Sizes are read ahead only for a sync of all sets; a stop request during the reading ends the
    // sync before any state changes.
    file_sizes = ReadFileSizes(paths, FileSizeHelpers());
    if (ThreadShouldStop()) return;
  }
  // The locks live in the loop body, so they are released before LetWaitingCallersIn runs between
  // chunks.
  for (size_t next = 0; next < paths.size(); LetWaitingCallersIn()) {
    if (ThreadShouldStop()) return;
    std::unique_lock<std::shared_mutex> sets_hold(sets_lock_);
    std::lock_guard<std::mutex> table(table_lock_);
    std::lock_guard<std::mutex> tree(tree_lock_);
    ++sets_version_;  // matched files are added
    BackupSetArray& sets = store_.sets().sets;
    PathSet& exclusions = store_.sets().exclusions;
    FolderTree& file_system = store_.file_system();
    const size_t end = std::min(next + kSyncChunk, paths.size());
    // Cached paths come folder by folder: each set's tree is walked once per folder of the
    // chunk, and only a set whose folders take the path tests it in full (AddFile).
    std::vector<FolderStateCursor> folders;
    if (!set) {
      folders.reserve(sets.size());
      // One cursor per set, indexed like sets, so each set's tree is walked forward with the
      // sorted paths.
      for (const BackupSet& each : sets) folders.emplace_back(each.folders());
    }
    // Queued once per chunk: a wake-up of the calculator per path costs more than the path.
    std::vector<std::pair<std::string, SizeOpMode>> sizes;
    sizes.reserve(end - next);
    for (; next < end; ++next) {
      const std::string& path = paths[next];
      bool accepted = false;  // by a considered set that is selected
      if (set) {
        // A single-set sync adds the file to the caller's set, not to the copy that was scanned.
        accepted = set->AddFile(path) && set->selected();
      } else {
        for (size_t i = 0; i < sets.size(); ++i) {
          BackupSet& each = sets[i];
          // accepted is placed last in the expression, so every set still gets AddFile after an
          // earlier set has accepted the file.
          accepted = (BackupSet::IncludesState(folders[i].GetState(path)) &&
                      each.AddFile(path, file_sizes[next]) && each.selected()) ||
                     accepted;
        }
      }
      const FolderState tree_state = file_system.GetState(path);
      const bool in_tree = IsSelectedState(tree_state);
      const bool listed = exclusions.count(path) != 0;
      // Records the entry before it changes: the table state (nullopt when absent), the tree state
      // and whether the file was listed as an exclusion.
      if (undo) undo->entries.push_back({path, table_.Find(path), tree_state, listed});
      // A file in a folder the user unticked stays out whichever set takes it.
      const bool excluded = listed || file_system.InUntickedFolder(path);
      bool chosen;  // selected through the sets, exclusions considered
      bool own = false;
      if (!set) {
        chosen = accepted && !excluded;
        // A file that no set accepts loses any exclusion entry.
        if (!accepted) exclusions.erase(path);
      } else {
        // own: the list's version of the scanned set accepts the file; an index of -1 or out of
        // range gives false.
        own = index >= 0 && static_cast<size_t>(index) < sets.size() &&
              sets[static_cast<size_t>(index)].SetAcceptsFile(path);
        bool other = false;
        for (size_t i = 0; i < sets.size() && !other; ++i) {
          // other: some other selected set already matched the file.
          other = static_cast<int>(i) != index && sets[i].selected() &&
                  sets[i].MatchedFiles().count(path) != 0;
        }
        // What the scanned set accepts is chosen even where the list's copy did not accept it:
        // a new set (no copy) or rules that match more than before select their files.
        if (accepted) {
          chosen = !excluded;
        } else {
          chosen = other && !excluded;
          if (!other) exclusions.erase(path);
        }
      }
      bool selected;
      // For all sets, a selected tree state keeps the file. For a selected scanned set, a tree
      // selection counts only when the list's version of that set is not the one that accepts the
      // file. For an unselected set, the tree state alone decides.
      if (!set)
        selected = chosen || in_tree;
      else if (set->selected())
        selected = chosen || (in_tree && !own);
      else
        selected = in_tree;
      FolderState state = selected ? FOLDER_INCLUDED : FOLDER_EXCLUDED;
      table_.Set(path, state);
      file_system.SetState(path, state);
      // The tree, the table and the calculator all receive the same binary state.
      sizes.emplace_back(path, ModeOf(state));
    }
    // One batch per chunk for the calculator.
    calculator_.QueuePaths(sizes);
  }
  // Room for every table entry in the exclusion set now, on this worker: growing it entry by
  // entry during a pass would rehash it under the table lock that painting waits for.
  std::lock_guard<std::mutex> table(table_lock_);
  store_.sets().exclusions.reserve(table_.size());
}

void SelectionSync::UndoSync(const SyncUndo& undo) {
  // Walks backwards, so a path recorded twice ends with its earliest recorded state.
  auto it = undo.entries.rbegin();
  while (it != undo.entries.rend()) {
    Turn turn(*this);
    std::unique_lock<std::shared_mutex> sets_hold(sets_lock_);
    std::lock_guard<std::mutex> table(table_lock_);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    ++sets_version_;
    PathSet& exclusions = store_.sets().exclusions;
    FolderTree& file_system = store_.file_system();
    for (size_t n = 0; n < kSyncChunk && it != undo.entries.rend(); ++n, ++it) {
      // Entries are never removed (readers walk the table by position): one the scan added
      // goes back to "not selected", which is what a missing entry means.
      table_.Set(it->path, it->table.value_or(FOLDER_EXCLUDED));
      // The tree is written only where it differs from the recorded state.
      if (file_system.GetState(it->path) != it->tree) file_system.SetState(it->path, it->tree);
      if (it->excluded) exclusions.insert(it->path);
      else exclusions.erase(it->path);
      // The size mode follows the recorded tree state, not the restored table entry.
      calculator_.QueuePath(it->path, ModeOf(IsSelectedState(it->tree) ? FOLDER_INCLUDED
                                                                         : FOLDER_EXCLUDED));
    }
  }
}

void SelectionSync::Start(std::function<void()> on_done) {
  // The previous pass is stopped and joined before a new one starts.
  if (pass_) {
    pass_->RequestStop();
    pass_->Join();
  }
  // The new generation makes a late end from a replaced pass be ignored in PassEnded.
  uint64_t generation = ++generation_;
  on_done_ = std::move(on_done);
  running_.store(true, std::memory_order_release);
  pass_ = std::make_unique<WorkerThread>();
  std::weak_ptr<Alive> alive = alive_;
  // Only a weak handle is captured, so the pass does not keep the object alive.
  pass_->Start([this, generation, alive] { RunPass(generation, alive); });
}

void SelectionSync::RunPass(uint64_t generation, std::weak_ptr<Alive> alive) {
  // The files of the selected sets, looked up once per entry rather than set by set; made
  // again whenever the set list may have changed since.
  std::unordered_set<std::string_view> matched;
  // nullopt forces a build on the first chunk.
  std::optional<uint64_t> matched_version;
  for (size_t next = 0;; LetWaitingCallersIn()) {
    if (ThreadShouldStop()) return;
    std::shared_lock<std::shared_mutex> sets(sets_lock_);
    if (matched_version != sets_version_) {
      // Before the table and tree locks: painting never waits for this.
      matched.clear();
      for (const BackupSet& set : store_.sets().sets) {
        if (!set.selected()) continue;
        // The views point at the sets' own keys; the set is rebuilt whenever sets_version_ has
        // moved since the last build.
        for (const auto& [path, size] : set.MatchedFiles()) matched.insert(path);
      }
      matched_version = sets_version_;
    }
    std::lock_guard<std::mutex> table(table_lock_);
    std::lock_guard<std::mutex> tree(tree_lock_);
    // The break leaves the loop body, which releases all locks before post_ runs.
    if (next >= table_.size()) break;
    PathSet& exclusions = store_.sets().exclusions;
    const FolderTree& file_system = store_.file_system();
    const size_t end = std::min(next + kPassChunk, table_.size());
    for (; next < end; ++next) {
      const std::string& path = table_.PathAt(next);
      int32_t state = file_system.GetState(path);
      // Tree states 4 to 7 make the entry included and drop its exclusion; 0 to 3 and 8 make it
      // excluded, and it is listed as an exclusion only when a selected set matched it; other
      // values leave the entry as it is.
      if (state >= 4 && state <= 7) {
        exclusions.erase(path);
        table_.SetStateAt(next, FOLDER_INCLUDED);
      } else if ((state >= 0 && state <= 3) || state == 8) {
        if (matched.count(path)) exclusions.insert(path);
        table_.SetStateAt(next, FOLDER_EXCLUDED);
      }
    }
  }
  post_([alive, generation] {
    // Runs on the GUI thread only while the object still exists.
    if (std::shared_ptr<Alive> live = alive.lock()) live->self->PassEnded(generation);
  });
}

void SelectionSync::PassEnded(uint64_t generation) {
  // The end of a pass that a later start replaced: that start's own end follows.
  if (generation != generation_) return;
  if (pass_) pass_->Join();
  running_.store(false, std::memory_order_release);
  if (on_done_) {
    // The callback is taken out and cleared before it is called, so a callback that starts another
    // pass keeps the new on_done_.
    std::function<void()> done = std::move(on_done_);
    on_done_ = nullptr;
    done();
  }
}

void SelectionSync::GetTotals(int64_t* files, int64_t* bytes) const {
  // Reads the calculator's totals without taking any selection lock.
  SizeTotals totals = calculator_.GetTotals();
  *files = totals.files;
  *bytes = totals.bytes;
}

void SelectionSync::IncludeFolder(const std::string& path) {
  {
    Turn turn(*this);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    store_.file_system().SetState(path, FOLDER_INCLUDED);
  }
  // Queued after the tree lock is released.
  calculator_.QueueFolder(path, SizeOpMode::kInclude, false);
}

void SelectionSync::ExcludeFolder(const std::string& path, bool ignore_black_list) {
  {
    Turn turn(*this);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    store_.file_system().SetState(path, FOLDER_EXCLUDED);
  }
  // ignore_black_list is passed on only to the calculator.
  calculator_.QueueFolder(path, SizeOpMode::kExclude, ignore_black_list);
}

void SelectionSync::UntickFolder(const std::string& path) {
  {
    Turn turn(*this);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    store_.file_system().Untick(path);
  }
  calculator_.QueueFolder(path, SizeOpMode::kExclude, false);
}

std::vector<std::string> SelectionSync::UntickedInSet(const FolderTree& set_folders) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> tree(tree_lock_);
  turn.Taken();
  const FolderTree& file_system = store_.file_system();
  std::vector<std::string> out;
  // The top-most folders the set includes (mode 1 lists nothing below them).
  for (const PathStateItem& top : set_folders.ListPathsByState(1, -1)) {
    if (!BackupSet::IncludesState(top.state)) continue;
    // A top folder that is itself unticked, or lies in an unticked folder, is reported alone,
    // without the paths below it.
    if (file_system.IsUnticked(top.path) || file_system.InUntickedFolder(top.path)) {
      out.push_back(top.path);
      continue;
    }
    // Otherwise, the unticked stored paths below the top folder that the set includes are
    // reported.
    for (const PathStateItem& below : file_system.ListStoredPathsUnder(top.path)) {
      if (below.path != top.path && file_system.IsUnticked(below.path) &&
          BackupSet::IncludesState(set_folders.GetState(below.path)))
        out.push_back(below.path);
    }
  }
  return out;
}

bool SelectionSync::TickAgainForSet(const std::string& path) {
  bool cleared = false;
  {
    Turn turn(*this);
    std::lock_guard<std::mutex> table(table_lock_);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    FolderTree& file_system = store_.file_system();
    cleared = file_system.IsUnticked(path);
    // An unticked path is set to EXCLUDED and the result reports true; any other path is set to
    // INCLUDED.
    file_system.SetState(path, cleared ? FOLDER_EXCLUDED : FOLDER_INCLUDED);
    // The untick made its files exclusions of the set; the set is to take them again.
    std::erase_if(store_.sets().exclusions,
                  [&](const std::string& file) { return platform::PathIsWithin(file, path); });
  }
  calculator_.QueueFolder(path, cleared ? SizeOpMode::kExclude : SizeOpMode::kInclude, false);
  return cleared;
}

FolderState SelectionSync::GetFolderState(const std::string& path) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> tree(tree_lock_);
  turn.Taken();
  return store_.file_system().GetState(path);
}

std::vector<FolderState> SelectionSync::GetFolderStates(const std::vector<std::string>& paths) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> tree(tree_lock_);
  turn.Taken();
  FolderStateCursor cursor(store_.file_system());
  // Empty paths keep FOLDER_EXCLUDED without being looked up.
  std::vector<FolderState> states(paths.size(), FOLDER_EXCLUDED);
  for (size_t i = 0; i < paths.size(); ++i) {
    if (!paths[i].empty()) states[i] = cursor.GetState(paths[i]);
  }
  return states;
}

FolderState SelectionSync::GetFileState(const std::string& path) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> table(table_lock_);
  turn.Taken();
  // A file without a table entry reads as FOLDER_EXCLUDED.
  return table_.Find(path).value_or(FOLDER_EXCLUDED);
}

void SelectionSync::IncludeFile(const std::string& path, bool queue) {
  {
    Turn turn(*this);
    std::lock_guard<std::mutex> table(table_lock_);
    turn.Taken();
    // The exclusion is dropped only when Update reports true.
    if (table_.Update(path, FOLDER_INCLUDED)) store_.sets().exclusions.erase(path);
  }
  if (queue) calculator_.QueuePath(path, SizeOpMode::kInclude);
}

void SelectionSync::ExcludeFile(const std::string& path, bool queue) {
  {
    Turn turn(*this);
    std::shared_lock<std::shared_mutex> sets(sets_lock_);
    std::lock_guard<std::mutex> table(table_lock_);
    turn.Taken();
    // Only files already in the table are changed; the exclusion entry is made only when a
    // selected set matched the file.
    if (table_.Find(path)) {
      ExcludeLocked(path);
      table_.Update(path, FOLDER_EXCLUDED);
    }
  }
  if (queue) calculator_.QueuePath(path, SizeOpMode::kExclude);
}

bool SelectionSync::SelectedSetMatched(const std::string& path) const {
  // The caller must hold the set-list lock, as ExcludeFile and SetFiles do.
  for (const BackupSet& set : store_.sets().sets) {
    if (set.selected() && set.MatchedFiles().count(path)) return true;
  }
  return false;
}

void SelectionSync::ExcludeLocked(const std::string& path) {
  if (SelectedSetMatched(path)) store_.sets().exclusions.insert(path);
}

PathSet SelectionSync::SetFiles(const PathSet& paths, FolderState state,
                                const std::function<bool(const std::string&)>& keep) {
  PathSet changed;
  auto it = paths.begin();
  while (it != paths.end()) {
    // Locks are taken per chunk of kPassChunk paths, so waiting callers get in between chunks.
    Turn turn(*this);
    std::shared_lock<std::shared_mutex> sets(sets_lock_);
    std::lock_guard<std::mutex> table(table_lock_);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    for (size_t n = 0; n < kPassChunk && it != paths.end(); ++n, ++it) {
      // Files absent from the table, or kept by keep, are neither changed nor returned.
      if (!table_.Find(*it) || (keep && keep(*it))) continue;
      table_.Update(*it, state);
      store_.file_system().SetState(*it, state);
      changed.insert(*it);
    }
  }
  return changed;
}

void SelectionSync::IncludeFiles(const PathSet& paths) {
  SetFiles(paths, FOLDER_INCLUDED, nullptr);
  // Every given path is queued, including those SetFiles did not change.
  calculator_.QueueSet(paths, SizeOpMode::kInclude);
}

void SelectionSync::ExcludeFiles(const PathSet& paths) {
  const FolderTree& file_system = store_.file_system();
  // Called under the set-list, table and tree locks.
  auto covered_elsewhere = [&](const std::string& path) {
    // A file stays selected if it is still included and either a selected set matched it or its
    // parent folder is itself selected: "C:\A\f" stays while "C:\A" is FOLDER_SELECTED_EXCEPT.
    if (table_.Find(path) != FOLDER_INCLUDED) return false;
    if (SelectedSetMatched(path)) return true;
    const size_t folder_end = path.rfind('\\');
    return folder_end != std::string::npos &&
           IsSelectedFolderState(file_system.GetState(path.substr(0, folder_end)));
  };
  const PathSet excluded = SetFiles(paths, FOLDER_EXCLUDED, covered_elsewhere);
  // Only the files that were actually excluded are queued.
  if (!excluded.empty()) calculator_.QueueSet(excluded, SizeOpMode::kExclude);
}

FolderState SelectionSync::GetFilesState(const PathSet& paths) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> table(table_lock_);
  turn.Taken();
  bool some_selected = false;
  bool some_not = false;
  for (const std::string& path : paths) {
    std::optional<FolderState> state = table_.Find(path);
    if (!state) continue;
    if (*state == FOLDER_INCLUDED) some_selected = true;
    if (*state == FOLDER_EXCLUDED || *state == FOLDER_INHERITED_EXCLUDED) some_not = true;
    // Returns as soon as both kinds are seen; absent files count as neither.
    if (some_selected && some_not) return FOLDER_PARTIAL;
  }
  return some_selected ? FOLDER_CONTENTS_INCLUDED : FOLDER_EXCLUDED;
}

FilesFigures SelectionSync::GetFilesFigures(const MatchedFileSizes& files) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> table(table_lock_);
  turn.Taken();
  FilesFigures figures;
  bool some_not = false;
  for (const auto& [path, size] : files) {
    std::optional<FolderState> state = table_.Find(path);
    if (!state) continue;
    if (*state == FOLDER_INCLUDED) {
      ++figures.selected_files;
      figures.selected_bytes += size;
    }
    // Bytes come from the given map, for the included files only.
    if (*state == FOLDER_EXCLUDED || *state == FOLDER_INHERITED_EXCLUDED) some_not = true;
  }
  const bool some_selected = figures.selected_files > 0;
  figures.state = some_selected && some_not ? FOLDER_PARTIAL
                  : some_selected           ? FOLDER_CONTENTS_INCLUDED
                                            : FOLDER_EXCLUDED;
  return figures;
}

std::vector<FilesFigures> SelectionSync::GetSetsFilesFigures() const {
  std::vector<FilesFigures> figures;
  // One set per turn of the shared lock; GetFilesFigures takes its own Turn and the table lock
  // inside it. A stop request returns fewer figures than sets.
  for (size_t next = 0;; LetWaitingCallersIn()) {
    if (ThreadShouldStop()) break;
    std::shared_lock<std::shared_mutex> sets(sets_lock_);
    const BackupSetArray& list = store_.sets().sets;
    if (next >= list.size()) break;
    figures.push_back(GetFilesFigures(list[next++].MatchedFiles()));
  }
  return figures;
}

bool SelectionSync::SaveSelection() {
  ConfigurationSnapshot snapshot;
  {
    Turn turn(*this);
    std::shared_lock<std::shared_mutex> sets(sets_lock_);
    std::lock_guard<std::mutex> table(table_lock_);
    std::lock_guard<std::mutex> tree(tree_lock_);
    turn.Taken();
    PathSet& exclusions = store_.sets().exclusions;
    // Exclusions are rebuilt from scratch: every file that a selected set matched whose table
    // entry is missing or FOLDER_EXCLUDED.
    exclusions.clear();
    for (const BackupSet& set : store_.sets().sets) {
      if (!set.selected()) continue;
      for (const auto& [file, size] : set.MatchedFiles()) {
        if (table_.Find(file).value_or(FOLDER_EXCLUDED) == FOLDER_EXCLUDED) exclusions.insert(file);
      }
    }
    // The snapshot is taken under all three locks; the writing below holds none.
    snapshot = TakeConfigurationSnapshot(store_);
  }
  if (!SaveConfiguration(snapshot)) return false;
  // The watched folders of what the engine will now load.
  UpdateFilterFolderListFromSaved();
  return true;
}

void SelectionSync::RemoveFileSystemPath(const std::string& path) {
  Turn turn(*this);
  std::lock_guard<std::mutex> tree(tree_lock_);
  turn.Taken();
  store_.file_system().RemovePath(path);
}

std::vector<SelectionSync::FolderChoice> SelectionSync::ListFileSystemChoicesUnder(
    const std::string& path) const {
  Turn turn(*this);
  std::lock_guard<std::mutex> tree(tree_lock_);
  turn.Taken();
  const FolderTree& file_system = store_.file_system();
  std::vector<FolderChoice> choices;
  for (PathStateItem& item : file_system.ListStoredPathsUnder(path)) {
    const bool unticked = file_system.IsUnticked(item.path);
    // The item is moved into the choice together with its unticked flag.
    choices.push_back({std::move(item), unticked});
  }
  return choices;
}

}  // namespace zarn
