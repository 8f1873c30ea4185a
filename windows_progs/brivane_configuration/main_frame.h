// MainFrame: the configuration program's main window: the Backup Sets, File System, Schedule,
// Options and History tabs, the selection's size against the account's quota in the status bar
// (with a gauge and a link to buy more quota when the quota is known), and Save and Cancel.
//
// Save writes the whole configuration and closes the window; Cancel closes it without saving;
// the close box asks "Save Changes?" when something changed. Waiting (for a synchroniser pass,
// the size calculation, a black-list rebuild or the save itself) never blocks or spins the GUI
// thread: the save goes on from the callback that ends the wait, with Save disabled meanwhile.
// A save that fails keeps the window open with the user's edits.
//
// Making all five tabs at once would hold the GUI thread too long, so the window opens with the
// tab it shows and makes the others in idle events after it, one per event; a tab shown or asked
// for (the accessors below) before its turn is made at once. A tab not made yet has nothing
// changed and saves nothing of its own. GUI thread only.
#pragma once

#include <memory>
#include <vector>

#include <wx/frame.h>
#include <wx/timer.h>

#include "gui/background_tasks.h"

class wxBookCtrlEvent;
class wxButton;
class wxGauge;
class wxIdleEvent;
class wxNotebook;
class wxPanel;
class wxStaticText;

namespace zarn {

class BackupSetsPage;
class ConfigurationStore;
class FileSystemPanel;
class OptionsPanel;
class SchedulePanel;
class SelectionSync;
class StatusPanel;

class MainFrame : public wxFrame {
 public:
  static constexpr int kNotebookId = 100;
  static constexpr int kIncreaseQuotaId = 101;
  static constexpr int kDisplayTimerId = 102;
  enum Tab { kSetsTab, kFileSystemTab, kScheduleTab, kOptionsTab, kHistoryTab, kTabCount };

  // sync works on store; both are owned from here on (sync is destroyed first).
  MainFrame(std::unique_ptr<ConfigurationStore> store, std::unique_ptr<SelectionSync> sync);
  ~MainFrame() override;

  // The Save button: saves what changed and closes the window, unless the user cancels at one
  // of the questions or the save fails. Ignored while a synchroniser pass or a save runs.
  void Save();
  // A save is under way (from the click to the window's close or its staying open).
  bool IsSaving() const { return saving_; }
  // Something would be saved: the sets, the folder selection, the options or the schedule.
  bool HasChanges() const;
  // Brings the status bar, gauge and quota label up to date (the display timer's work).
  void UpdateQuotaDisplay();

  // The tab has been made (see above).
  bool IsTabBuilt(int tab) const;

  wxNotebook* notebook() const { return notebook_; }
  // Each makes its tab first when it is not made yet.
  BackupSetsPage* backup_sets_page();
  FileSystemPanel* file_system_page();
  SchedulePanel* schedule_page();
  OptionsPanel* options_page();
  StatusPanel* history_page();
  wxGauge* quota_gauge() const { return gauge_; }
  wxStaticText* quota_label() const { return quota_label_; }
  SelectionSync& sync() const { return *sync_; }

 private:
  void BuildTab(int tab);
  void OnIdle(wxIdleEvent& event);
  // The first size when none is stored: large enough for every tab made so far.
  wxSize SizeFittingTabs();
  void PlaceFromStoredGeometry();
  void StoreGeometry();
  void StartPass();
  void PassDone();
  // The steps of Save, each run once the wait before it is over.
  void SaveAfterPass();
  void SaveAfterSizes();
  // Only the tabs made: the others have nothing changed.
  void SaveOptionsAndSchedule();
  void WriteConfiguration();
  void SaveEnded(bool closing);

  void OnPageChanging(wxBookCtrlEvent& event);
  void OnPageChanged(wxBookCtrlEvent& event);
  void OnFileSystemChange(wxCommandEvent& event);
  void OnIncreaseQuota(wxCommandEvent& event);
  void OnSave(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  std::unique_ptr<ConfigurationStore> store_;
  std::unique_ptr<SelectionSync> sync_;
  int64_t quota_ = 0;
  int64_t quota_used_ = 0;
  wxNotebook* notebook_ = nullptr;
  // The notebook's pages; each tab is made inside its own when its turn comes.
  wxPanel* tab_holders_[kTabCount] = {};
  std::vector<int> tabs_to_build_;  // next first
  bool fit_to_tabs_ = false;        // no stored size: the window grows to each tab made
  BackupSetsPage* sets_page_ = nullptr;
  FileSystemPanel* file_system_page_ = nullptr;
  SchedulePanel* schedule_page_ = nullptr;
  OptionsPanel* options_page_ = nullptr;
  StatusPanel* history_page_ = nullptr;
  wxButton* save_ = nullptr;
  wxGauge* gauge_ = nullptr;
  wxStaticText* quota_label_ = nullptr;
  wxTimer display_timer_;
  bool closing_ = false;
  bool saving_ = false;
  int last_file_system_count_ = 0;
  int last_set_count_ = 0;
  BackgroundTasks tasks_;
};

}  // namespace zarn
