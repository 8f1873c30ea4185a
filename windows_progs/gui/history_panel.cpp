/*
 * Builds the history page and owns its two arrays. entries_ is filled by LoadHistory on a worker
 * and shown by ShowEntries, and details_ is copied from the selected run's details map by
 * ShowDetails. Both lists read these arrays by pointer, so every change is followed by a sort and
 * RefreshAll. The timer and the constructor start reloads, and loading_ with reload_wanted_ fold
 * overlapping requests into one follow-up load. Detail loads carry a selection number and the
 * run's id, because entries_ may be replaced or re-sorted before their result arrives.
 */
#include "gui/history_panel.h"

#include <wx/scrolwin.h>
#include <wx/sizer.h>
#include <wx/splitter.h>
#include <wx/stattext.h>

#include "gui/history_lists.h"
#include "gui/history_panel_model.h"
#include "gui/hyperlink.h"
#include "gui/wx_support.h"

namespace zarn {

// Without a given loader, details come from the history database through LoadHistoryDetails.
StatusPanel::StatusPanel(wxWindow* parent, wxWindowID id, DetailsLoader loader)
    : wxPanel(parent, id, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE),
      timer_(this, kTimerId),
      load_details_(loader ? std::move(loader) : [](HistoryRow& row) { LoadHistoryDetails(row); }) {
  line_ = new wxStaticText(this, wxID_ANY, " ");
  link_ = new wxHyperLink(this, wxID_ANY, " ");
  // The link stays hidden until ShowEntries finds a run whose line asks for it.
  link_->Hide();
  splitter_ = new wxSplitterWindow(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                   wxSP_3D | wxSP_LIVE_UPDATE, "splitter");
  backup_list_ = new BackupHistoryList(splitter_, kBackupListId, &entries_);
  auto* lower = new wxScrolledWindow(splitter_, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                     wxHSCROLL | wxVSCROLL, "panel");
  details_list_ = new BackupDetailsList(lower, kDetailsListId, &details_);
  auto* lower_sizer = new wxBoxSizer(wxHORIZONTAL);
  lower_sizer->Add(details_list_, wxSizerFlags(1).Expand());
  lower->SetSizer(lower_sizer);
  lower->SetScrollRate(0, 0);
  splitter_->SetMinimumPaneSize(1);
  // The sash starts half way and keeps the halves as the window grows.
  splitter_->SetMinSize(FromDIP(wxSize(360, 240)));
  splitter_->SetSashGravity(0.5);
  splitter_->SplitHorizontally(backup_list_, lower, 0);

  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(line_, wxSizerFlags().Expand());
  column->Add(link_, wxSizerFlags().Expand());
  column->Add(splitter_, wxSizerFlags(1).Expand());
  SetSizerAndFit(column);

  Bind(wxEVT_TIMER, &StatusPanel::OnTimer, this, kTimerId);
  Bind(wxEVT_LIST_ITEM_SELECTED, &StatusPanel::OnBackupSelected, this, kBackupListId);
  // The first load starts at once instead of after a full kRefreshMs.
  timer_.Start(kRefreshMs);
  RefreshHistory();
}

StatusPanel::~StatusPanel() {
  // Both are stopped first, while entries_ and the lists still exist.
  timer_.Stop();
  tasks_.StopAll();
}

void StatusPanel::OnTimer(wxTimerEvent&) { RefreshHistory(); }

void StatusPanel::RefreshHistory() {
  if (loading_) {
    // Any number of requests during one load lead to a single reload after it.
    reload_wanted_ = true;
    return;
  }
  loading_ = true;
  // A limit of -1 loads every run and sums all details in one pass.
  tasks_.Run<std::vector<HistoryRow>>(
      [] { return LoadHistory(HistoryFilter::kAll, true, -1); },
      [this](std::vector<HistoryRow> rows) { ShowEntries(std::move(rows)); });
}

void StatusPanel::ShowEntries(std::vector<HistoryRow> rows) {
  loading_ = false;
  entries_ = std::move(rows);
  const LastBackupLine line = DescribeLastBackup(entries_);  // still newest first
  line_->SetLabel(Wx(line.text));
  if (line.link_shown) {
    link_->SetLabel(Wx(line.link_label));
    link_->SetURL(Wx(line.link_url));
  }
  link_->Show(line.link_shown);
  // The user's column and direction are kept. Before any click this sorts column 0, the start
  // time, descending.
  backup_list_->SortListByColumn(backup_list_->GetListSortColumn(), true);
  backup_list_->RefreshAll();
  if (backup_list_->FitColumn(BackupHistoryList::kResultColumn) && on_widened_) on_widened_();
  Layout();
  ++loads_done_;
  if (reload_wanted_) {
    reload_wanted_ = false;
    RefreshHistory();
  }
}

void StatusPanel::OnBackupSelected(wxListEvent& event) {
  const long index = event.GetIndex();
  if (index < 0 || static_cast<size_t>(index) >= entries_.size()) return;
  const uint64_t selection = ++selection_;
  HistoryRow& entry = entries_[static_cast<size_t>(index)];
  if (entry.details_loaded) {
    ShowDetails(entry);
    ++detail_loads_done_;
    return;
  }
  // The worker gets a copy that holds only the id, so it never touches entries_ from its thread.
  HistoryRow request;
  request.backup_id = entry.backup_id;
  // The id is kept because the index may point to another run by the time the result arrives.
  const int64_t id = entry.backup_id;
  tasks_.Run<HistoryRow>(
      [request, load = load_details_]() mutable {
        load(request);
        return request;
      },
      [this, id, selection](HistoryRow loaded) { DetailsArrived(id, selection, std::move(loaded)); });
}

void StatusPanel::DetailsArrived(int64_t backup_id, uint64_t selection, HistoryRow loaded) {
  // Kept in the entry, if it is still shown, so a second selection needs no load.
  for (HistoryRow& e : entries_) {
    if (e.backup_id == backup_id && !e.details_loaded) {
      e.details = loaded.details;
      e.details_loaded = true;
    }
  }
  // An older selection's result is stored in its entry but not shown.
  if (selection == selection_) ShowDetails(loaded);
  ++detail_loads_done_;
}

void StatusPanel::ShowDetails(const HistoryRow& loaded) {
  details_.clear();
  details_.reserve(loaded.details.size());
  // The map's order is unspecified, so the sort below decides the shown order.
  for (const auto& [path, detail] : loaded.details) details_.push_back(detail);
  details_list_->SortListByColumn(details_list_->GetListSortColumn(), true);
  details_list_->RefreshAll();
  // A file's name, folder and notes are shown whole where the screen allows.
  bool widened = false;
  for (int column : {BackupDetailsList::kFileColumn, BackupDetailsList::kPathColumn,
                     BackupDetailsList::kOtherDetailsColumn}) {
    // FitColumn comes first in the expression so every column is still fitted after one has
    // widened.
    widened = details_list_->FitColumn(column) || widened;
  }
  if (widened && on_widened_) on_widened_();
}

}  // namespace zarn
