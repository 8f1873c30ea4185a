// MainFrame: the configuration program's main window: the Backup Sets, File System, Schedule,
// Options and History tabs, the selection's size against the account's quota in the status bar
// (with a gauge and a link to buy more quota when the quota is known), and Save and Cancel.
//
// Save writes the whole configuration and closes the window; Cancel closes it without saving;
// the close box asks "Save Changes?" when something changed. Waiting (for a synchroniser pass,
// the size calculation, a black-list rebuild or the save itself) never blocks or spins the GUI
// thread: the save goes on from the callback that ends the wait, with Save disabled meanwhile.
// A save that fails keeps the window open with the user's edits. GUI thread only.
#pragma once

#include <memory>

#include <wx/frame.h>
#include <wx/timer.h>

#include "gui/background_tasks.h"

class wxBookCtrlEvent;
class wxButton;
class wxGauge;
class wxNotebook;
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
  enum Tab { kSetsTab, kFileSystemTab, kScheduleTab, kOptionsTab, kHistoryTab };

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

  wxNotebook* notebook() const { return notebook_; }
  BackupSetsPage* backup_sets_page() const { return sets_page_; }
  FileSystemPanel* file_system_page() const { return file_system_page_; }
  SchedulePanel* schedule_page() const { return schedule_page_; }
  OptionsPanel* options_page() const { return options_page_; }
  StatusPanel* history_page() const { return history_page_; }
  wxGauge* quota_gauge() const { return gauge_; }
  wxStaticText* quota_label() const { return quota_label_; }
  SelectionSync& sync() const { return *sync_; }

 private:
  void PlaceFromStoredGeometry();
  void StoreGeometry();
  void StartPass();
  void PassDone();
  // The steps of Save, each run once the wait before it is over.
  void SaveAfterPass();
  void SaveAfterSizes();
  void WriteConfiguration();
  void SaveEnded(bool closing);

  void OnPageChanging(wxBookCtrlEvent& event);
  void OnPageChanged(wxBookCtrlEvent& event);
  void OnIncreaseQuota(wxCommandEvent& event);
  void OnSave(wxCommandEvent& event);
  void OnCancel(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  std::unique_ptr<ConfigurationStore> store_;
  std::unique_ptr<SelectionSync> sync_;
  int64_t quota_ = 0;
  int64_t quota_used_ = 0;
  wxNotebook* notebook_ = nullptr;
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
