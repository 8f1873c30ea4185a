// StatusPanel: the history page shared by both programs: a line on the last backup, the link to
// the help page of its error, the list of backup runs and, below it, the files of the selected
// run. It reloads the history once a minute; loads run on a worker thread and their results
// replace the shown arrays on the GUI thread. The files shown are always those of the newest
// selection: a load that finishes after a later selection only keeps its files for that run.
#pragma once

#include <functional>
#include <vector>

#include <wx/panel.h>
#include <wx/timer.h>

#include "gui/background_tasks.h"
#include "gui/history_reader.h"

class wxStaticText;
class wxSplitterWindow;
class wxListEvent;

namespace zarn {

class wxHyperLink;
class BackupHistoryList;
class BackupDetailsList;

class StatusPanel : public wxPanel {
 public:
  static constexpr int kTimerId = 100;
  static constexpr int kBackupListId = 101;
  static constexpr int kDetailsListId = 102;
  static constexpr int kRefreshMs = 60000;

  // Fills a run's details (on a worker thread).
  using DetailsLoader = std::function<void(HistoryRow& row)>;

  // loader: the history database's by default; tests give their own.
  StatusPanel(wxWindow* parent, wxWindowID id, DetailsLoader loader = {});
  ~StatusPanel() override;

  // Starts a reload of all runs (with counts); what is shown is replaced when it arrives. A
  // reload asked for while one runs follows it.
  void RefreshHistory();
  // Called when what arrived widened a column of either list (the window may make room).
  void SetOnColumnsWidened(std::function<void()> handler) { on_widened_ = std::move(handler); }

  // For tests and the windows around it.
  wxStaticText* last_backup_line() const { return line_; }
  wxHyperLink* error_link() const { return link_; }
  BackupHistoryList* backup_list() const { return backup_list_; }
  BackupDetailsList* details_list() const { return details_list_; }
  const std::vector<HistoryRow>& entries() const { return entries_; }
  const std::vector<HistoryDetail>& details() const { return details_; }
  // Loads finished since construction (a test waits for the next one); detail loads count
  // also when a later selection had come first.
  int loads_done() const { return loads_done_; }
  int detail_loads_done() const { return detail_loads_done_; }

 private:
  void OnTimer(wxTimerEvent& event);
  void OnBackupSelected(wxListEvent& event);
  void ShowEntries(std::vector<HistoryRow> rows);
  void DetailsArrived(int64_t backup_id, uint64_t selection, HistoryRow loaded);
  void ShowDetails(const HistoryRow& loaded);

  std::vector<HistoryRow> entries_;
  std::vector<HistoryDetail> details_;
  wxTimer timer_;
  wxStaticText* line_ = nullptr;
  wxHyperLink* link_ = nullptr;
  wxSplitterWindow* splitter_ = nullptr;
  BackupHistoryList* backup_list_ = nullptr;
  BackupDetailsList* details_list_ = nullptr;
  DetailsLoader load_details_;
  std::function<void()> on_widened_;
  BackgroundTasks tasks_;
  uint64_t selection_ = 0;  // counts selections: only the newest one's files are shown
  bool loading_ = false;
  bool reload_wanted_ = false;
  int loads_done_ = 0;
  int detail_loads_done_ = 0;
};

}  // namespace zarn
