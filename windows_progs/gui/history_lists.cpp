#include "gui/history_lists.h"

#include <algorithm>

#include "gui/display_formats.h"
#include "gui/wx_support.h"

namespace zarn {
namespace {

constexpr long kListStyle = wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL;

void AddColumns(wxListCtrl* list, const std::vector<ListColumn>& columns) {
  for (size_t i = 0; i < columns.size(); ++i) {
    const wxString title = WxTr(columns[i].title);
    // Room for the title and the sort arrow whatever the font.
    const int width = std::max(list->FromDIP(columns[i].width),
                               list->GetTextExtent(title).x + list->FromDIP(28));
    list->AppendColumn(title,
                       columns[i].align == ColumnAlign::kCentre ? wxLIST_FORMAT_CENTRE
                                                                : wxLIST_FORMAT_LEFT,
                       width);
  }
}

void ShowArrow(wxListCtrl* list, const ListSort& sort) {
  const SortDirection d = sort.direction(sort.column());
  if (d == SortDirection::kNone) list->RemoveSortIndicator();
  else list->ShowSortIndicator(sort.column(), d == SortDirection::kAscending);
}

}  // namespace

BackupHistoryList::BackupHistoryList(wxWindow* parent, wxWindowID id, std::vector<HistoryRow>* rows)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle, wxDefaultValidator,
                 "listCtrl"),
      rows_(rows),
      sort_(static_cast<int>(BackupListColumns().size())),
      date_time_pattern_(GetDateFormatPattern() + " " + GetTimeFormatPattern()) {
  AddColumns(this, BackupListColumns());
  Bind(wxEVT_LIST_COL_CLICK, &BackupHistoryList::OnColumnClick, this);
}

void BackupHistoryList::SortListByColumn(int column, bool keep) {
  SortBackupRows(*rows_, sort_, column, keep);
  ShowSortArrow();
}

void BackupHistoryList::ShowSortArrow() { ShowArrow(this, sort_); }

void BackupHistoryList::RefreshAll() {
  SetItemCount(static_cast<long>(rows_->size()));
  if (!rows_->empty()) RefreshItems(0, static_cast<long>(rows_->size()) - 1);
}

wxString BackupHistoryList::OnGetItemText(long item, long column) const {
  if (item < 0 || static_cast<size_t>(item) >= rows_->size()) return wxString();
  return Wx(BackupColumnText((*rows_)[static_cast<size_t>(item)], static_cast<int>(column),
                             date_time_pattern_));
}

void BackupHistoryList::OnColumnClick(wxListEvent& event) {
  if (event.GetColumn() < 0) return;
  SortListByColumn(event.GetColumn(), false);
  RefreshAll();
}

BackupDetailsList::BackupDetailsList(wxWindow* parent, wxWindowID id,
                                     std::vector<HistoryDetail>* details)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize, kListStyle, wxDefaultValidator,
                 "listCtrl"),
      details_(details),
      sort_(static_cast<int>(DetailsListColumns().size())) {
  AddColumns(this, DetailsListColumns());
  Bind(wxEVT_LIST_COL_CLICK, &BackupDetailsList::OnColumnClick, this);
}

void BackupDetailsList::SortListByColumn(int column, bool keep) {
  SortDetails(*details_, sort_, column, keep);
  ShowSortArrow();
}

void BackupDetailsList::ShowSortArrow() { ShowArrow(this, sort_); }

void BackupDetailsList::RefreshAll() {
  SetItemCount(static_cast<long>(details_->size()));
  if (!details_->empty()) RefreshItems(0, static_cast<long>(details_->size()) - 1);
}

wxString BackupDetailsList::OnGetItemText(long item, long column) const {
  if (item < 0 || static_cast<size_t>(item) >= details_->size()) return wxString();
  return Wx(DetailsColumnText((*details_)[static_cast<size_t>(item)], static_cast<int>(column)));
}

void BackupDetailsList::OnColumnClick(wxListEvent& event) {
  if (event.GetColumn() < 0) return;
  SortListByColumn(event.GetColumn(), false);
  RefreshAll();
}

}  // namespace zarn
