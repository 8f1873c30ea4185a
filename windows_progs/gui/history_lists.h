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

// What both lists share: columns, header clicks, the sort arrow, the redraw.
class HistoryListBase : public wxListCtrl {
 public:
  // Sorts the array by a column; keep repeats the current direction.
  void SortListByColumn(int column, bool keep);
  int GetListSortColumn() const { return sort_.column(); }
  SortDirection GetSortDirection(int column) const { return sort_.direction(column); }
  // Item count from the array, then every item redrawn.
  void RefreshAll();
  // Widens the column to the texts its rows now show; true when it grew.
  bool FitColumn(int column);
  // Narrows the column by up to `excess` pixels, never below the width it was made with (its
  // texts are then shown shortened); the pixels it gave up.
  int NarrowColumn(int column, int excess);

 protected:
  HistoryListBase(wxWindow* parent, wxWindowID id, const std::vector<ListColumn>& columns);
  virtual size_t Count() const = 0;
  virtual std::string Text(size_t item, int column) const = 0;
  virtual void Sort(ListSort& sort, int column, bool keep) = 0;
  wxString OnGetItemText(long item, long column) const override;

 private:
  void OnColumnClick(wxListEvent& event);
  ListSort sort_;
  std::vector<int> made_widths_;  // per column
};

class BackupHistoryList : public HistoryListBase {
 public:
  static constexpr int kResultColumn = 2;

  BackupHistoryList(wxWindow* parent, wxWindowID id, std::vector<HistoryRow>* rows);

 protected:
  size_t Count() const override { return rows_->size(); }
  std::string Text(size_t item, int column) const override;
  void Sort(ListSort& sort, int column, bool keep) override;

 private:
  std::vector<HistoryRow>* rows_;
  std::string date_time_pattern_;
};

class BackupDetailsList : public HistoryListBase {
 public:
  static constexpr int kFileColumn = 0;
  static constexpr int kPathColumn = 1;
  static constexpr int kOtherDetailsColumn = 7;

  BackupDetailsList(wxWindow* parent, wxWindowID id, std::vector<HistoryDetail>* details);

 protected:
  size_t Count() const override { return details_->size(); }
  std::string Text(size_t item, int column) const override;
  void Sort(ListSort& sort, int column, bool keep) override;

 private:
  std::vector<HistoryDetail>* details_;
};

}  // namespace zarn
