/*
 * Shows file rows in a virtual report list. wx asks OnGetItemText, OnGetItemImage and
 * OnGetItemAttr for each visible row, and they answer from rows_ and the parallel dimmed_ flags.
 * ShowPaths and ShowRows lead into Replace, which resets the sort; column clicks reorder both
 * vectors together. With a SelectionSync, rows show check images. A click on the box, Space or
 * Enter then toggles inclusion through the sync, in file or folder terms per set_mode_, and raises
 * EVT_FILE_LIST_CHANGE. Without a sync nothing toggles.
 */
#include "brivane_configuration/set_file_list_ctrl.h"

#include <algorithm>

#include <wx/settings.h>

#include "brivane_configuration/config_images.h"
#include "brivane_configuration/list_keys.h"
#include "brivane_configuration/model/selection_sync.h"
#include "core/black_list.h"
#include "gui/layout.h"
#include "gui/wx_support.h"

namespace zarn {

wxDEFINE_EVENT(EVT_FILE_LIST_CHANGE, wxCommandEvent);

// One key memory is shared by all instances.
KeyMemory SetFileListCtrl::key_memory_;

SetFileListCtrl::SetFileListCtrl(wxWindow* parent, wxWindowID id, SelectionSync* sync,
                                 bool set_mode)
    : wxListCtrl(parent, id, wxDefaultPosition, wxDefaultSize,
                 wxLC_REPORT | wxLC_VIRTUAL | wxLC_SINGLE_SEL, wxDefaultValidator, "listCtrl"),
      sync_(sync),
      set_mode_(set_mode),
      date_time_pattern_(FileListDateTimePattern()) {
  // With a sync, the images are check boxes combined with icons; without one, they are plain shell
  // icons.
  SetImageList(sync_ ? GetCheckedRowImageList() : GetShellIconList(), wxIMAGE_LIST_SMALL);
  const char* names[kFileListColumns] = {"Name", "In Folder", "Size", "Type", "Date Modified"};
  // Widths are in DIPs, in the column order above.
  const int widths[kFileListColumns] = {120, 100, 70, 70, 105};
  for (int c = 0; c < kFileListColumns; ++c)
    AppendColumn(WxTr(names[c]), wxLIST_FORMAT_LEFT, FromDIP(widths[c]));
  dimmed_attr_.SetTextColour(wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
  Bind(wxEVT_LEFT_DOWN, &SetFileListCtrl::OnLeftDown, this);
  Bind(wxEVT_LIST_COL_CLICK, &SetFileListCtrl::OnColumnClick, this);
  Bind(wxEVT_CHAR, &SetFileListCtrl::OnChar, this);
}

void SetFileListCtrl::Replace(std::vector<FileRow> rows, std::vector<bool> dimmed) {
  rows_ = std::move(rows);
  dimmed_ = std::move(dimmed);
  // New rows start unsorted: every column's state goes to 0 and the header arrow is removed.
  std::fill(std::begin(sort_states_), std::end(sort_states_), 0);
  RemoveSortIndicator();
  // The virtual list then asks the OnGetItem methods for each visible row.
  SetItemCount(static_cast<long>(rows_.size()));
  // Only the longest paths' rows are looked up for it.
  WidenColumnToTexts(this, kFileFolder, rows_.size(), [this](size_t i) { return rows_[i].path().size(); },
                     [this](size_t i) { return Wx(FileRowText(rows_[i], kFileFolder, date_time_pattern_)); });
  Refresh();
}

void SetFileListCtrl::ShowPaths(const std::vector<std::string>& paths) {
  std::vector<FileRow> rows;
  std::vector<bool> dimmed;
  rows.reserve(paths.size());
  dimmed.reserve(paths.size());
  for (const std::string& path : paths) {
    rows.emplace_back(path);
    // Gray-listed paths show in grey text through OnGetItemAttr.
    dimmed.push_back(IsGrayListed(path));
  }
  Replace(std::move(rows), std::move(dimmed));
}

void SetFileListCtrl::ShowPaths(const PathSet& paths) {
  std::vector<FileRow> rows;
  rows.reserve(paths.size());
  for (const std::string& path : paths) rows.emplace_back(path);
  ShowRows(std::move(rows));
}

void SetFileListCtrl::ShowRows(std::vector<FileRow> rows) {
  const size_t count = rows.size();
  Replace(std::move(rows), std::vector<bool>(count, false));
}

void SetFileListCtrl::RefreshAllRows() {
  // Skipped when empty, where the range would end at -1.
  if (!rows_.empty()) RefreshItems(0, static_cast<long>(rows_.size()) - 1);
}

size_t SetFileListCtrl::LoadedRowCount() const {
  return static_cast<size_t>(
      std::count_if(rows_.begin(), rows_.end(), [](const FileRow& r) { return r.loaded(); }));
}

// Callers check sync_ and the row first. Set mode asks for the file state, otherwise the folder
// state.
int32_t SetFileListCtrl::RowState(long row) const {
  const std::string& path = rows_[static_cast<size_t>(row)].path();
  return set_mode_ ? sync_->GetFileState(path) : sync_->GetFolderState(path);
}

int SetFileListCtrl::RowStateImage(long row) const {
  if (!sync_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return 0;
  // 0 means no check box, 1 unchecked and 2 checked.
  return FileStateChecked(RowState(row)) ? 2 : 1;
}

wxString SetFileListCtrl::OnGetItemText(long item, long column) const {
  if (item < 0 || static_cast<size_t>(item) >= rows_.size()) return wxString();
  return Wx(FileRowText(rows_[static_cast<size_t>(item)], static_cast<int>(column),
                        date_time_pattern_));
}

int SetFileListCtrl::OnGetItemImage(long item) const {
  if (item < 0 || static_cast<size_t>(item) >= rows_.size()) return -1;
  const int icon = static_cast<int>(rows_[static_cast<size_t>(item)].item().GetIcon());
  if (!sync_) return ShellIconIndex(static_cast<platform::ShellIcon>(icon), false);
  const CheckImage check =
      RowStateImage(item) == 2 ? CheckImage::kChecked : CheckImage::kUnchecked;
  return RowImageIndex(check, RowIcon{icon, false});
}

wxListItemAttr* SetFileListCtrl::OnGetItemAttr(long item) const {
  if (item < 0 || static_cast<size_t>(item) >= dimmed_.size() || !dimmed_[static_cast<size_t>(item)])
    return nullptr;
  return &dimmed_attr_;
}

bool SetFileListCtrl::CanToggle() const { return sync_ && !sync_->IsRunning(); }

void SetFileListCtrl::ToggleRow(long row) {
  if (!sync_ || row < 0 || static_cast<size_t>(row) >= rows_.size()) return;
  const std::string& path = rows_[static_cast<size_t>(row)].path();
  // Unchecked rows are included and checked ones excluded; set mode changes the file as well as
  // the folder.
  if (!FileStateChecked(RowState(row))) {
    if (set_mode_) sync_->IncludeFile(path, true);
    sync_->IncludeFolder(path);
  } else {
    if (set_mode_) sync_->ExcludeFile(path, true);
    sync_->ExcludeFolder(path, false);
  }
  RefreshItem(row);
}

void SetFileListCtrl::Toggled(long row) {
  ToggleRow(row);
  wxCommandEvent event(EVT_FILE_LIST_CHANGE, GetId());
  event.SetEventObject(this);
  // The event goes through this control's handler chain; as a command event it then rises to the
  // parent windows.
  GetEventHandler()->ProcessEvent(event);
}

void SetFileListCtrl::OnLeftDown(wxMouseEvent& event) {
  if (CanToggle()) {
    // Only a click on a row's check box toggles; Skip still lets the list select the row.
    const long row = CheckBoxRowAt(*this, event.GetPosition());
    if (row >= 0) Toggled(row);
  }
  event.Skip();
}

void SetFileListCtrl::SortByColumn(int column) {
  if (column < 0 || column >= kFileListColumns) return;
  // States are 0 unsorted, 1 ascending and 2 descending. A column sorted ascending sorts
  // descending next, and any other state sorts ascending, so repeated clicks alternate ascending,
  // descending, ascending.
  const bool descending = sort_states_[column] == 1;
  std::vector<size_t> order(rows_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorting indices with stable_sort keeps equal rows in their order and lets dimmed_ move with
  // rows_.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return descending ? CompareFileRows(rows_[b], rows_[a], column) < 0
                      : CompareFileRows(rows_[a], rows_[b], column) < 0;
  });
  std::vector<FileRow> rows;
  std::vector<bool> dimmed;
  rows.reserve(rows_.size());
  dimmed.reserve(rows_.size());
  for (size_t i : order) {
    rows.push_back(std::move(rows_[i]));
    dimmed.push_back(dimmed_[i]);
  }
  rows_ = std::move(rows);
  dimmed_ = std::move(dimmed);
  const int next = sort_states_[column] == 1 ? 2 : 1;
  for (int c = 0; c < kFileListColumns; ++c) {
    sort_states_[c] = c == column ? next : 0;
    // The header's arrows: up for ascending, down for descending.
    if (c == column) ShowSortIndicator(c, next == 1);
  }
  RefreshAllRows();
}

void SetFileListCtrl::OnColumnClick(wxListEvent& event) { SortByColumn(event.GetColumn()); }

void SetFileListCtrl::OnChar(wxKeyEvent& event) {
  const int key = event.GetKeyCode();
  const int64_t now = KeyClockMs();
  // When OnSpaceKey rates Space as part of type-ahead, the key passes on as a character.
  if (key == WXK_SPACE && OnSpaceKey(key_memory_, now) == SpaceAction::kTypeAhead) {
    event.Skip();
    return;
  }
  if (key == WXK_SPACE || key == WXK_RETURN || key == WXK_NUMPAD_ENTER) {
    const long row = GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (CanToggle() && row >= 0) Toggled(row);
    // Returning without Skip consumes the key, so Space or Enter does not also reach the list's
    // own handling.
    return;
  }
  // Other keys are remembered with the time, for later Space decisions, then passed on.
  RememberKey(key_memory_, key, IsOrdinaryCharacterKey(key), now);
  event.Skip();
}

}  // namespace zarn
