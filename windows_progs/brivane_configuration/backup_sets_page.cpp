/*
 * Builds the Backup Sets tab: a splitter with the set list on the left, the set-mode file list on
 * the right, and below both a note line that shows the set list's tips. Selecting a set row fills
 * the file list with that set's matched paths. The change events are bound with the lists' ids, so
 * each handler reacts only to its own list; each one redraws the other list as needed and counts
 * one change.
 */
#include "brivane_configuration/backup_sets_page.h"

#include <wx/sizer.h>
#include <wx/splitter.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "gui/row_tip.h"

namespace zarn {

BackupSetsPage::BackupSetsPage(wxWindow* parent, wxWindowID id, SelectionSync& sync)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxNO_BORDER),
      sync_(sync) {
  splitter_ = new wxSplitterWindow(this, kSplitterId, wxDefaultPosition, wxDefaultSize,
                                   wxSP_LIVE_UPDATE | wxSP_3D, "splitter");
  // Either pane can be dragged down to 1 pixel wide.
  splitter_->SetMinimumPaneSize(1);
  set_list_ = new BackupSetListCtrl(splitter_, kSetListId, sync_);
  file_list_ = new SetFileListCtrl(splitter_, kFileListId, &sync_, true);
  // The sash starts at the set list's preferred width.
  splitter_->SplitVertically(set_list_, file_list_, set_list_->GetBestSize().x);
  // Below both lists, where it covers neither.
  auto* note = new RowNoteLine(this);
  set_list_->tip().SetLine(note);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(splitter_, wxSizerFlags(1).Expand());
  column->Add(note, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP, FromDIP(4)));
  SetSizer(column);

  set_list_->Bind(wxEVT_LIST_ITEM_SELECTED, [this](wxListEvent& event) {
    ShowFilesOfRow(event.GetIndex());
    // Skipping lets the list's own selection handling run as well.
    event.Skip();
  });
  Bind(EVT_SET_LIST_CHANGE, [this](wxCommandEvent&) {
    ++change_count_;
    // Switching sets changes which files are selected, so the file list is redrawn.
    file_list_->RefreshAllRows();
  }, kSetListId);
  Bind(EVT_FILE_LIST_CHANGE, [this](wxCommandEvent&) {
    ++change_count_;
    file_list_->RefreshAllRows();
    // A file's change alters its sets' states and figures, so the set list asks for them afresh.
    set_list_->RefreshRows();
  }, kFileListId);
  Bind(EVT_SET_UPDATED, [this](wxCommandEvent& event) {
    ++change_count_;
    // An edit can change the set's matched files, so the right pane is refilled from the row in
    // GetInt.
    ShowFilesOfRow(event.GetInt());
  }, kSetListId);
  Bind(wxEVT_LIST_COL_CLICK, [this](wxListEvent& event) {
    // Sorting reorders the sets as they are saved: a change.
    if (event.GetEventObject() == set_list_) ++change_count_;
    event.Skip();
  });
}

void BackupSetsPage::ShowFilesOfRow(long row) {
  // A set may match a hundred thousand files: its table is copied once, into the rows.
  std::vector<FileRow> rows;
  {
    // The read lock lasts only for the copy; it is released at the block's end, before ShowRows
    // draws.
    SelectionSync::ReadSets sets = sync_.LockSetsForReading();
    const int index = set_list_->SetIndexOfRow(*sets, row);
    // A row that shows no set leaves rows empty, which clears the file list.
    if (index >= 0) {
      const MatchedFileSizes& files = sets->sets[static_cast<size_t>(index)].MatchedFiles();
      rows.reserve(files.size());
      for (const auto& [path, size] : files) rows.emplace_back(path);
    }
  }
  file_list_->ShowRows(std::move(rows));
}

void BackupSetsPage::OnShown() {
  set_list_->RefreshOptionFlags();
  // Rows are rebuilt only when their count no longer matches, for example after
  // "options.showhiddensets" changed.
  if (set_list_->GetItemCount() != set_list_->VisibleSetCount()) set_list_->RefreshRows();
}

void BackupSetsPage::OnSyncPassDone() {
  file_list_->RefreshAllRows();
  set_list_->RefreshRows();
  OnShown();
}

}  // namespace zarn
