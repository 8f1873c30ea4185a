// The two virtual list controls of the history page: BackupHistoryList (one row per backup run)
// and BackupDetailsList (one row per file of the selected run). Each shows an array its owner
// keeps and sorts it when a column header is clicked (history_lists_model.h holds the texts and
// the sort). GUI thread.
#pragma once

#include <string>
#include <vector>

#include <wx/listctrl.h>

#include "gui/history_lists_model.h"

namespace zarn {

class BackupHistoryList : public wxListCtrl {
 public:
  BackupHistoryList(wxWindow* parent, wxWindowID id, std::vector<HistoryRow>* rows);
  // Sorts the array by a column; keep repeats the current direction.
  void SortListByColumn(int column, bool keep);
  int GetListSortColumn() const { return sort_.column(); }
  SortDirection GetSortDirection(int column) const { return sort_.direction(column); }
  // Item count from the array, then every item redrawn.
  void RefreshAll();

 protected:
  wxString OnGetItemText(long item, long column) const override;

 private:
  void OnColumnClick(wxListEvent& event);
  void ShowSortArrow();

  std::vector<HistoryRow>* rows_;
  ListSort sort_;
  std::string date_time_pattern_;
};

class BackupDetailsList : public wxListCtrl {
 public:
  BackupDetailsList(wxWindow* parent, wxWindowID id, std::vector<HistoryDetail>* details);
  void SortListByColumn(int column, bool keep);
  int GetListSortColumn() const { return sort_.column(); }
  SortDirection GetSortDirection(int column) const { return sort_.direction(column); }
  void RefreshAll();

 protected:
  wxString OnGetItemText(long item, long column) const override;

 private:
  void OnColumnClick(wxListEvent& event);
  void ShowSortArrow();

  std::vector<HistoryDetail>* details_;
  ListSort sort_;
};

}  // namespace zarn
