// What the backup-set list shows of a set and what a click on its check box does. Toolkit-free;
// the caller reads the set under the synchroniser's set lock. Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/backup_set.h"

namespace zarn {

enum SetListColumn { kSetName = 0, kSetFiles = 1, kSetSize = 2 };
inline constexpr int kSetListColumns = 3;

// Name, file count, FormatByteSize of the size; other columns empty.
std::string SetRowText(const BackupSet& set, int column);
// The state the row stands for: 6 for a selected set without files, else files_state (the
// synchroniser's combined state of the set's matched files).
int32_t SetRowState(const BackupSet& set, int32_t files_state);
// 3 checked (states 6, 7), 2 partial (state 2), 1 unchecked (every other).
int SetCheckImage(int32_t row_state);
// The tooltip ("options.tooltips" on): name, how much of the set is backed up, whether new
// items will be.
std::string SetRowTooltip(const BackupSet& set, int32_t row_state);

// A click on the check box: true to switch the set on, false to switch it off. state is the
// files' combined state, taken as 6 for a selected set of size 0.
bool ToggleSwitchesOn(const BackupSet& set, int32_t files_state);

// "Untitled Backup Set" (translated), or the first "Untitled Backup Set %d" from 1 up that is
// not among names (case-sensitive).
std::string UntitledSetName(const std::vector<std::string>& names);

// <0, 0, >0 in ascending order: names case-sensitively, file counts, sizes.
int CompareSets(const BackupSet& a, const BackupSet& b, int column);

// The editor's checks of a set name: not empty (blanks only count as empty) and not another
// set's (case-sensitive).
enum class SetNameProblem { kNone, kEmpty, kDuplicate };
SetNameProblem CheckSetName(const std::string& name, const std::vector<std::string>& other_names);

}  // namespace zarn
