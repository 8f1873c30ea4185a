/*
 * Shows the history arrays in virtual report lists. The control keeps no rows of its own and asks
 * OnGetItemText, which reads the owner's array through the subclass's Text. A header click sorts
 * that array through the shared ListSort, shows the arrow of the new direction and redraws. After
 * the owner changes the array it must call RefreshAll so that the item count follows.
 */
#include "gui/history_lists.h"

#include <algorithm>

#include "gui/display_formats.h"
#include "gui/layout.h"
#include "gui/wx_support.h"

namespace zarn {

// sort_ gets one direction per column, so every column index the list uses must be below
// columns.size().
HistoryListBase::HistoryListBase(wxWindow* parent, wxWindowID id,
                                 const std::vector<ListColumn>& columns)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl"),
      sort_(static_cast<int>(columns.size())) {
  for (const ListColumn& c : columns) {
    const wxString title = WxTr(c.title);
    // Room for the title and the sort arrow whatever the font.
    const int width = std::max(FromDIP(c.width), GetTextExtent(title).x + FromDIP(28));
    AppendColumn(title, c.align == ColumnAlign::kCentre ? wxLIST_FORMAT_CENTRE : wxLIST_FORMAT_LEFT,
                 width);
    // The starting width is kept as the floor that NarrowColumn never goes below.
    made_widths_.push_back(width);
  }
  Bind(wxEVT_LIST_COL_CLICK, &HistoryListBase::OnColumnClick, this);
}

void HistoryListBase::SortListByColumn(int column, bool keep) {
  Sort(sort_, column, keep);
  const SortDirection d = sort_.direction(sort_.column());
  // Read after Sort so that the arrow matches the recorded state. An unknown column leaves that
  // state unchanged, and kNone removes the arrow.
  if (d == SortDirection::kNone) RemoveSortIndicator();
  else ShowSortIndicator(sort_.column(), d == SortDirection::kAscending);
}

void HistoryListBase::RefreshAll() {
  SetItemCount(static_cast<long>(Count()));
  // With no items the range would run from 0 to -1, so the redraw is skipped.
  if (Count() > 0) RefreshItems(0, static_cast<long>(Count()) - 1);
}

bool HistoryListBase::FitColumn(int column) {
  return WidenColumnToTexts(this, column, Count(), [this, column](size_t i) { return Text(i, column).size(); },
                     [this, column](size_t i) { return Wx(Text(i, column)); });
}

int HistoryListBase::NarrowColumn(int column, int excess) {
  if (excess <= 0 || column < 0 || column >= GetColumnCount()) return 0;
  const int before = GetColumnWidth(column);
  // Example: made at 100 and now 180, an excess of 50 gives 130 and returns 50. An excess of 100
  // stops at 100 and returns 80.
  const int width = std::max(made_widths_[static_cast<size_t>(column)], before - excess);
  if (width >= before) return 0;
  SetColumnWidth(column, width);
  return before - width;
}

wxString HistoryListBase::OnGetItemText(long item, long column) const {
  // Indexes outside the array get an empty text, since Text itself does no bounds check.
  if (item < 0 || static_cast<size_t>(item) >= Count()) return wxString();
  return Wx(Text(static_cast<size_t>(item), static_cast<int>(column)));
}

void HistoryListBase::OnColumnClick(wxListEvent& event) {
  if (event.GetColumn() < 0) return;
  // keep is false, so a second click on an ascending column turns it descending.
  SortListByColumn(event.GetColumn(), false);
  RefreshAll();
}

BackupHistoryList::BackupHistoryList(wxWindow* parent, wxWindowID id, std::vector<HistoryRow>* rows)
    : HistoryListBase(parent, id, BackupListColumns()),
      rows_(rows),
      date_time_pattern_(GetDateFormatPattern() + " " + GetTimeFormatPattern()) {}

std::string BackupHistoryList::Text(size_t item, int column) const {
  return BackupColumnText((*rows_)[item], column, date_time_pattern_);
}

void BackupHistoryList::Sort(ListSort& sort, int column, bool keep) {
  SortBackupRows(*rows_, sort, column, keep);
}

BackupDetailsList::BackupDetailsList(wxWindow* parent, wxWindowID id,
                                     std::vector<HistoryDetail>* details)
    : HistoryListBase(parent, id, DetailsListColumns()), details_(details) {}

std::string BackupDetailsList::Text(size_t item, int column) const {
  return DetailsColumnText((*details_)[item], column);
}

void BackupDetailsList::Sort(ListSort& sort, int column, bool keep) {
  SortDetails(*details_, sort, column, keep);
}

}  // namespace zarn
