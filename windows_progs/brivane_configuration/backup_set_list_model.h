// What the backup-set list shows of a set and what a click on its check box does. Toolkit-free;
// the caller reads the set under the synchroniser's set lock. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brivane_configuration/model/selection_sync.h"
#include "core/backup_set.h"

namespace zarn {

enum SetListColumn { kSetName = 0, kSetFiles = 1, kSetSize = 2 };
inline constexpr int kSetListColumns = 3;

// The files and bytes a row shows: what the set backs up. For a selected set its files that are
// selected (one the user took out, or that lies in a folder unticked in the File System tab, does
// not count), once figures are known; for a set that is off, all it matched, what switching it on
// would take.
int64_t SetShownFiles(const BackupSet& set, const std::optional<FilesFigures>& figures);
int64_t SetShownBytes(const BackupSet& set, const std::optional<FilesFigures>& figures);
// Name, SetShownFiles, FormatByteSize of SetShownBytes; other columns empty.
std::string SetRowText(const BackupSet& set, int column, const std::optional<FilesFigures>& figures);
// The state the row stands for: 6 for a selected set without files, else files_state (the
// synchroniser's combined state of the set's matched files).
int32_t SetRowState(const BackupSet& set, int32_t files_state);
// 3 checked (states 6, 7), 2 partial (state 2), 1 unchecked (every other).
int SetCheckImage(int32_t row_state);
// The tooltip ("options.tooltips" on): name, how much of the set is backed up, whether new
// items will be.
std::string SetRowTooltip(const BackupSet& set, int32_t row_state);

// What each set's files come to as the list shows it (their combined state, the selected ones'
// count and bytes), by the set's place in the list. Working it out looks up every matched file,
// so a worker does it (SetStatesWorker) and the list draws what is known; each request has a
// generation, and a result that began before a later request is dropped, so a slow answer never
// undoes a newer change. GUI thread only.
class SetRowStates {
 public:
  // A fresh result is wanted; its generation. keep: what is known stays shown until it comes
  // (the sets kept their places), else it is forgotten (they moved).
  uint64_t Renew(bool keep);
  // A worker's figures for the request of that generation. False when it is stale.
  bool Apply(uint64_t generation, std::vector<FilesFigures> figures);
  // What the caller knows at once (the user switched the set on or off).
  void Set(size_t index, const FilesFigures& figures);
  std::optional<FilesFigures> Get(size_t index) const;
  // The combined state alone.
  std::optional<int32_t> GetState(size_t index) const;

 private:
  uint64_t generation_ = 0;
  std::vector<std::optional<FilesFigures>> figures_;
};
// The check image while the files' state is unknown: blank (0), unless the row's state does not
// depend on it (a selected set without files: checked).
int SetCheckImage(const BackupSet& set, std::optional<int32_t> files_state);

// A click on the check box: true to switch the set on, false to switch it off. state is the
// files' combined state, taken as 6 for a selected set of size 0.
bool ToggleSwitchesOn(const BackupSet& set, int32_t files_state);

// "Untitled Backup Set" (translated), or the first "Untitled Backup Set %d" from 1 up that is
// not among names (case-sensitive).
std::string UntitledSetName(const std::vector<std::string>& names);

// <0, 0, >0 in ascending order: names case-sensitively, the files and bytes the rows show.
int CompareSets(const BackupSet& a, const std::optional<FilesFigures>& a_figures, const BackupSet& b,
                const std::optional<FilesFigures>& b_figures, int column);

// The editor's checks of a set name: not empty (blanks only count as empty) and not another
// set's (case-sensitive).
enum class SetNameProblem { kNone, kEmpty, kDuplicate };
SetNameProblem CheckSetName(const std::string& name, const std::vector<std::string>& other_names);

}  // namespace zarn
