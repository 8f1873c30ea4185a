// ProgressPanel: the content of the status window. It shows what the service is doing (idle
// summary, backup phases and progress, restore progress, connection trouble, the last error with
// its help link), offers Start/Cancel, Configure, Restore Files, History and Hide, owns the tray
// icon and the transfer model, and runs the 250 ms timer that drives rates, texts, the
// once-a-minute summary and the quota and overdue alerts. It gets every value the pipe threads
// read, on the GUI thread. History reads for the summary run on a worker.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <wx/panel.h>
#include <wx/timer.h>

#include "brivane_status/progress_panel_model.h"
#include "brivane_status/status_events.h"
#include "brivane_status/tray_icon.h"
#include "gui/background_tasks.h"
#include "transfer/transfer_status.h"

class wxButton;
class wxCheckBox;
class wxGauge;
class wxStaticText;

namespace zarn {

class StatusProgram;
class wxHyperLink;

class ProgressPanel : public wxPanel {
 public:
  static constexpr int kStartId = 100;
  static constexpr int kConfigureId = 101;
  static constexpr int kHideId = 102;
  static constexpr int kShowOptionId = 103;
  static constexpr int kTimerId = 104;
  static constexpr int kRestoreId = 105;
  static constexpr int kHistoryId = 106;
  static constexpr int kTickMs = 250;
  // A restore login page lives at most this long after the browser was started on it.
  static constexpr int64_t kRestorePageLifeMs = 15000;

  ProgressPanel(wxWindow* parent, StatusProgram& program);
  ~ProgressPanel() override;

  void OnPipeMessage(const PipeMessage& message);
  void OnStatePipeMessage(const StatePipeMessage& snapshot);
  void OnUpdatePipeMessage(const UpdatePipeMessage& update);
  void OnServiceConnection(const ServiceConnectionEvent& event);

  // Starts a summary load; its result sets the tooltip and may raise an alert.
  void UpdateLastBackupSummary();
  void UpdateStatusTexts();
  void SyncShowOption();
  // One timer step, as the timer does.
  void Tick();
  // Removes the tray icon (orderly shut-down).
  void RemoveTrayIcon();

  // For tests and screenshots.
  StatusTrayIcon* tray_icon() const { return tray_.get(); }
  const TransferStatus& transfer() const { return transfer_; }
  const PanelState& state() const { return state_; }
  wxButton* start_button() const { return start_; }
  wxButton* configure_button() const { return configure_; }
  wxButton* restore_button() const { return restore_; }
  wxButton* history_button() const { return history_; }
  wxButton* hide_button() const { return hide_; }
  wxCheckBox* show_option() const { return show_option_; }
  wxStaticText* headline() const { return headline_; }
  wxStaticText* detail() const { return detail_; }
  wxStaticText* summary() const { return summary_; }
  wxStaticText* transfer_line() const { return transfer_line_; }
  wxStaticText* network_total() const { return network_total_; }
  wxHyperLink* error_link() const { return link_; }
  wxGauge* network_gauge() const { return network_gauge_; }
  wxGauge* encoding_gauge() const { return encoding_gauge_; }
  int summaries_done() const { return summaries_done_; }
  // Backup ends seen so far: a short run can start and end between two looks at the state.
  int backups_ended() const { return backups_ended_; }
  const std::string& restore_page() const { return restore_page_; }
  void StopTimerForTest() { timer_.Stop(); }

 private:
  void BuildControls();
  void OnStartOrCancel(wxCommandEvent& event);
  void OnHide(wxCommandEvent& event);
  void OnShowOptionClicked(wxCommandEvent& event);
  void OnRestoreFiles(wxCommandEvent& event);
  void OnTimer(wxTimerEvent& event);
  void LoadSummary();
  // The settings the texts depend on, read with each summary rather than on every tick.
  void ReadViewSettings();
  // load: the number LoadSummary gave the load whose result this is.
  void ApplySummary(HistorySummary summary, uint64_t load);
  void RemoveRestorePage();
  void ShowFrame(bool show);
  static void SetText(wxWindow* control, const std::string& text);
  // Sets the control's label to text broken into lines of the text column's width, when text
  // differs from shown (the text it was last set from). True when it changed.
  bool SetWrapped(wxWindow* control, std::string& shown, const std::string& text);
  // The window has no resize border: when its lines need more room than it has, it grows (never
  // shrinks, so that the buttons stay where the user found them).
  void GrowToFit();

  StatusProgram& program_;
  std::unique_ptr<StatusTrayIcon> tray_;
  TransferStatus transfer_{true};
  wxTimer timer_;
  PanelState state_;
  ViewSettings settings_;
  AlertMarks marks_;
  uint64_t ticks_ = 0;
  uint64_t summary_count_ = 0;
  uint64_t summary_loads_ = 0;     // loads started so far
  uint64_t loads_before_stop_ = 0;  // ... when the last backup's stop notice came
  int summaries_done_ = 0;
  int backups_ended_ = 0;
  bool summary_loading_ = false;
  bool summary_wanted_ = false;
  bool in_alert_ = false;
  std::string restore_page_;
  int64_t restore_page_created_ms_ = -1;
  struct UpdatePrompt;
  std::shared_ptr<UpdatePrompt> open_prompt_;  // the update dialog on screen, if any
  BackgroundTasks tasks_;

  wxButton* start_ = nullptr;
  wxButton* configure_ = nullptr;
  wxButton* hide_ = nullptr;
  wxButton* restore_ = nullptr;
  wxButton* history_ = nullptr;
  wxCheckBox* show_option_ = nullptr;
  wxStaticText* headline_ = nullptr;
  wxStaticText* detail_ = nullptr;
  wxStaticText* summary_ = nullptr;
  wxHyperLink* link_ = nullptr;
  wxStaticText* encoding_file_ = nullptr;
  wxStaticText* encoding_total_ = nullptr;
  wxStaticText* encoding_rate_ = nullptr;
  wxGauge* encoding_gauge_ = nullptr;
  wxStaticText* transfer_line_ = nullptr;
  wxStaticText* network_total_ = nullptr;
  wxStaticText* bitrate_ = nullptr;
  wxGauge* network_gauge_ = nullptr;
  // The width of the text column, to which the status lines are wrapped.
  int text_width_ = 0;
  // What the wrapped labels were last set from.
  std::string headline_text_, detail_text_, summary_text_, link_text_;
};

}  // namespace zarn
