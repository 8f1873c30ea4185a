// SetFileListCtrl: the list of files on the right of the Backup Sets tab (the files a set
// matched, set mode) and of the File System tab (the files of the folder chosen in the tree).
// With a SelectionSync each row has a check box that includes the file in, or excludes it
// from, the backup; without one the list only shows.
//
// The list is virtual: a row holds its path until it is drawn or sorted, and a row's ShellItem
// is loaded then, once, so that a set of a hundred thousand files is listed at once.
// After the user toggled a row, an EVT_FILE_LIST_CHANGE command event with the list's id is
// processed through the list's handler chain (it reaches the parent). GUI thread only; clicks
// and Return are ignored while a synchroniser pass runs.
#pragma once

#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "brivane_configuration/list_keys_model.h"
#include "brivane_configuration/set_file_list_model.h"
#include "core/backup_set.h"

namespace zarn {

class SelectionSync;

wxDECLARE_EVENT(EVT_FILE_LIST_CHANGE, wxCommandEvent);

class SetFileListCtrl : public wxListCtrl {
 public:
  // sync may be null (no check boxes). set_mode: the check boxes show and change the set-file
  // table (Backup Sets tab); otherwise the file-system tree (File System tab).
  SetFileListCtrl(wxWindow* parent, wxWindowID id, SelectionSync* sync, bool set_mode);

  // Replaces the rows by the paths in order; gray-listed paths are drawn dimmed.
  void ShowPaths(const std::vector<std::string>& paths);
  // Replaces the rows by a set's matched files (in the table's order, none dimmed).
  void ShowPaths(const PathSet& paths);
  // The same with the rows made by the caller (a set's files copied once, straight from its
  // table).
  void ShowRows(std::vector<FileRow> rows);
  void RefreshAllRows();

  // Toggles row's file in the selection (as a click on its check box does) and redraws it.
  void ToggleRow(long row);
  // The row's state image: 0 none (no synchroniser), 1 empty box, 2 checked box.
  int RowStateImage(long row) const;
  // Sorts by a column as a click on its header does.
  void SortByColumn(int column);

  size_t row_count() const { return rows_.size(); }
  const FileRow& row(size_t n) const { return rows_[n]; }
  // Rows whose ShellItem was loaded (drawn or sorted).
  size_t LoadedRowCount() const;
  int sort_state(int column) const { return sort_states_[column]; }

 protected:
  wxString OnGetItemText(long item, long column) const override;
  int OnGetItemImage(long item) const override;
  wxListItemAttr* OnGetItemAttr(long item) const override;

 private:
  void Replace(std::vector<FileRow> rows, std::vector<bool> dimmed);
  int32_t RowState(long row) const;
  bool CanToggle() const;
  void Toggled(long row);
  void OnLeftDown(wxMouseEvent& event);
  void OnColumnClick(wxListEvent& event);
  void OnChar(wxKeyEvent& event);

  SelectionSync* sync_;
  bool set_mode_;
  std::vector<FileRow> rows_;
  std::vector<bool> dimmed_;
  int sort_states_[kFileListColumns] = {};
  std::string date_time_pattern_;
  mutable wxListItemAttr dimmed_attr_;
  static KeyMemory key_memory_;
};

}  // namespace zarn
