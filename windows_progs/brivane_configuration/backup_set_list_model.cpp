/*
 * Works out what a row of the backup-set list shows, how rows sort and what a click on a set's
 * check box does, from a BackupSet and, when the worker has answered, its FilesFigures.
 * SetShownFiles and SetShownBytes feed both SetRowText and CompareSets, so a sort by Files or Size
 * follows the drawn figures. SetRowStates keeps figures by list position: Renew starts a request
 * and returns its generation, Apply accepts only the result for the latest generation, and Set
 * fills one row at once.
 */
#include "brivane_configuration/backup_set_list_model.h"

#include <algorithm>

#include "core/translation.h"
#include "gui/display_formats.h"
#include "gui/text_format.h"

namespace zarn {

int64_t SetShownFiles(const BackupSet& set, const std::optional<FilesFigures>& figures) {
  // Figures replace the set's own counts only for a selected set: a selected set with figures of
  // 40 selected files out of 100 matched shows 40, while the same set switched off shows 100.
  return set.selected() && figures ? figures->selected_files : set.GetFileCount();
}

int64_t SetShownBytes(const BackupSet& set, const std::optional<FilesFigures>& figures) {
  return set.selected() && figures ? figures->selected_bytes : set.total_size();
}

std::string SetRowText(const BackupSet& set, int column, const std::optional<FilesFigures>& figures) {
  switch (column) {
    case kSetName: return set.name();
    case kSetFiles: return std::to_string(SetShownFiles(set, figures));
    case kSetSize: return FormatByteSize(SetShownBytes(set, figures));
    default: return std::string();
  }
}

int32_t SetRowState(const BackupSet& set, int32_t files_state) {
  // A selected set with no matched files has nothing to combine, so it counts as fully included
  // whatever files_state says.
  if (set.selected() && set.GetFileCount() == 0) return FOLDER_CONTENTS_INCLUDED;
  return files_state;
}

int SetCheckImage(int32_t row_state) {
  if (row_state == FOLDER_CONTENTS_INCLUDED || row_state == FOLDER_INCLUDED) return 3;
  if (row_state == FOLDER_PARTIAL) return 2;
  // Any other value, including one outside the known states, draws as unchecked.
  return 1;
}

uint64_t SetRowStates::Renew(bool keep) {
  // The generation rises on every call, so a result already under way is refused even when keep
  // leaves the old figures drawn.
  if (!keep) figures_.clear();
  return ++generation_;
}

bool SetRowStates::Apply(uint64_t generation, std::vector<FilesFigures> figures) {
  // If Renew returned 5 and then 6, a worker's result for 5 is dropped here.
  if (generation != generation_) return false;
  figures_.assign(figures.begin(), figures.end());
  return true;
}

void SetRowStates::Set(size_t index, const FilesFigures& figures) {
  // Growing the vector leaves the rows in between as nullopt, so they stay unknown.
  if (index >= figures_.size()) figures_.resize(index + 1);
  figures_[index] = figures;
}

std::optional<FilesFigures> SetRowStates::Get(size_t index) const {
  // An index past the known figures reads as unknown, not as an error.
  return index < figures_.size() ? figures_[index] : std::nullopt;
}

std::optional<int32_t> SetRowStates::GetState(size_t index) const {
  const std::optional<FilesFigures> figures = Get(index);
  return figures ? std::optional<int32_t>(figures->state) : std::nullopt;
}

int SetCheckImage(const BackupSet& set, std::optional<int32_t> files_state) {
  // This case needs no worker, so the box is checked at once; otherwise an unknown state draws
  // blank (0).
  if (set.selected() && set.GetFileCount() == 0) return SetCheckImage(FOLDER_CONTENTS_INCLUDED);
  return files_state ? SetCheckImage(SetRowState(set, *files_state)) : 0;
}

std::string SetRowTooltip(const BackupSet& set, int32_t row_state) {
  std::string tip = FormatText("%s\n", set.name());
  // A set without matched files gets only its name and the new-items line.
  if (set.GetFileCount() > 0) {
    std::string amount;
    // States 0, 1 and 8 read NONE, 6 and 7 ALL, 2 to 5 SOME; any other value leaves the amount
    // empty.
    if (row_state == 0 || row_state == 1 || row_state == 8) amount = Tr("NONE");
    else if (row_state == 6 || row_state == 7) amount = Tr("ALL");
    else if (row_state >= 2 && row_state <= 5) amount = Tr("SOME");
    tip += " - " + amount + Tr(" of the items in this set will be backed up.\n");
  }
  tip += Tr(" - New items in this set ") + (set.selected() ? Tr("WILL") : Tr("WILL NOT")) +
         Tr(" be backed up.");
  return tip;
}

bool ToggleSwitchesOn(const BackupSet& set, int32_t files_state) {
  int32_t state = files_state;
  // This case tests total_size rather than the file count.
  if (set.selected() && set.total_size() == 0) state = FOLDER_CONTENTS_INCLUDED;
  // A selected set switches on unless already fully included, so a partly included selected set
  // goes to fully on with one click.
  if (set.selected()) return !(state == FOLDER_CONTENTS_INCLUDED || state == FOLDER_INCLUDED);
  return state != FOLDER_INCLUDED;
}

std::string UntitledSetName(const std::vector<std::string>& names) {
  const std::string base = Tr("Untitled Backup Set");
  auto taken = [&](const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  if (!taken(base)) return base;
  // With the base name and "Untitled Backup Set 1" taken, this returns "Untitled Backup Set 2";
  // the loop ends because names is finite.
  for (int n = 1;; ++n) {
    std::string name = FormatText(Tr("Untitled Backup Set %d"), n);
    if (!taken(name)) return name;
  }
}

int CompareSets(const BackupSet& a, const std::optional<FilesFigures>& a_figures, const BackupSet& b,
                const std::optional<FilesFigures>& b_figures, int column) {
  // Uses only == and <, so names compare byte by byte and case-sensitively.
  auto order = [](auto x, auto y) { return x == y ? 0 : (x < y ? -1 : 1); };
  switch (column) {
    case kSetName: return order(a.name(), b.name());
    case kSetFiles: return order(SetShownFiles(a, a_figures), SetShownFiles(b, b_figures));
    case kSetSize: return order(SetShownBytes(a, a_figures), SetShownBytes(b, b_figures));
    // Unknown columns compare equal and leave the order to the caller's sort.
    default: return 0;
  }
}

SetNameProblem CheckSetName(const std::string& name, const std::vector<std::string>& other_names) {
  // Tested before the duplicate check, so a blank name reports kEmpty even if it is listed; the
  // duplicate test below trims nothing, so "Docs " and "Docs" differ.
  if (name.find_first_not_of(" \t\r\n") == std::string::npos) return SetNameProblem::kEmpty;
  if (std::find(other_names.begin(), other_names.end(), name) != other_names.end())
    return SetNameProblem::kDuplicate;
  return SetNameProblem::kNone;
}

}  // namespace zarn
