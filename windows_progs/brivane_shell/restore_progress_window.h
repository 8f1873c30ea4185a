// The "Restoring..." window: the file being restored, a bar, the rate and the time left, from the
// restore feed, with Close and Cancel (which also tells the engine to stop the restore). One
// window at a time: each restore asked for while it is open is waited for (RestoreWaits), by its
// id once the engine has taken it, and the window closes itself after the end of the last. While
// another's request runs between its own, it shows a wait. It stays hidden for its first half
// second, so a quick restore never flashes it.
//
// GUI thread only. The window counts in ModuleLockCount while it exists.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gauge.h>
#include <wx/stattext.h>
#include <wx/timer.h>

#include "brivane_shell/module_lock.h"
#include "brivane_shell/restore_progress_feed.h"
#include "brivane_shell/restore_progress_model.h"
#include "core/pipe_message.h"

namespace zarn {

class RestoreProgressWindow : public wxDialog {
 public:
  static constexpr int kTickMs = 250;
  static constexpr int64_t kHiddenMs = 500;

  RestoreProgressWindow();
  ~RestoreProgressWindow() override;
  // Stops being the open window at once (it is deleted a little later).
  bool Destroy() override;

  // A request is on its way; RequestAnswered follows.
  void AddReference() { waits_.Asked(); }
  // The engine answered a request on its way: taken under restore_id, or not (0).
  void RequestAnswered(int64_t restore_id);
  // Requests still waited for.
  int references() const { return waits_.waiting(); }
  // What the engine reported (through the feed).
  void OnNotice(const RestoreProgressNotice& notice);
  // The timer's work: idle samples and rates, then the texts; shows the window once it has
  // existed for kHiddenMs.
  void Tick();

  wxStaticText* file_text() const { return file_; }
  wxStaticText* rate_text() const { return rate_; }
  wxStaticText* remaining_text() const { return remaining_; }
  wxGauge* gauge() const { return gauge_; }
  wxButton* close_button() const { return close_; }
  wxButton* cancel_button() const { return cancel_; }

 private:
  void UpdateTexts();
  void ForgetShown();
  void OnCancel(wxCommandEvent& event);
  void OnCloseButton(wxCommandEvent& event);
  void OnClose(wxCloseEvent& event);

  ModuleLock lock_;
  RestoreWaits waits_;
  int64_t created_ms_;
  wxTimer timer_;
  wxStaticText* file_ = nullptr;
  wxStaticText* rate_ = nullptr;
  wxStaticText* remaining_ = nullptr;
  wxGauge* gauge_ = nullptr;
  wxButton* close_ = nullptr;
  wxButton* cancel_ = nullptr;
  // What the controls show, so that only changes are drawn; cleared to force a redraw.
  std::optional<RestoreProgressTexts> shown_;
};

// Opens the window when none is open and adds a reference to it (a restore was asked for).
RestoreProgressWindow* ShowRestoreProgress();
// Tells the open window (if any) how the engine answered a request of ShowRestoreProgress: taken
// under restore_id, or not taken (0: its restore will never come; the window closes with the
// last).
void AnswerRestoreProgress(int64_t restore_id);
// AnswerRestoreProgress(0).
void ReleaseRestoreProgress();
// The open window, or null.
RestoreProgressWindow* CurrentRestoreProgressWindow();

// The listener's sink: folds the message into the process feed and, when the window has
// something to act on, hands over to the GUI thread.
void DeliverToProgressWindow(std::unique_ptr<PipeMessageBase> message);

}  // namespace zarn
