/*
 * Implements the single restore progress window shared by every requester in the module.
 * ShowRestoreProgress creates it on first use; answers and end notices count down its
 * RestoreWaits, and it destroys itself once it waits for none. Pipe messages arrive through
 * DeliverToProgressWindow, which posts DeliverNotices to the GUI thread only when the feed asks
 * for a hand-over. The window's timer drives rate sampling and redraws.
 */
#include "brivane_shell/restore_progress_window.h"

#include <wx/panel.h>
#include <wx/sizer.h>

#include "brivane_shell/command_sender.h"
#include "brivane_shell/gui_handover.h"
#include "gui/art.h"
#include "gui/wx_support.h"
#include "platform/clock.h"

namespace zarn {

namespace {

// The one window in use, or null; it is cleared on Destroy and in the destructor, so later notices
// and answers find no window.
RestoreProgressWindow* current_window = nullptr;
// Quarter seconds counted by every window's timer, never reset: the rates are recomputed on
// whole seconds and whole ten seconds of it.
uint32_t ticks = 0;

// Drains the queue even when no window exists, so notices do not pile up.
void DeliverNotices() {
  for (const RestoreProgressNotice& notice : ProcessRestoreFeed().TakeNotices()) {
    if (current_window) current_window->OnNotice(notice);
  }
}

// The compare skips relabelling a control on every tick when its text has not changed.
void SetTextIfChanged(wxStaticText* control, const std::string& text) {
  const wxString value = Wx(text);
  if (control->GetLabel() != value) control->SetLabel(value);
}

}  // namespace

RestoreProgressWindow::RestoreProgressWindow()
    : wxDialog(nullptr, wxID_ANY, WxTr("Restoring..."), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      created_ms_(platform::CurrentClock().TickMs()),
      timer_(this) {
  SetIcon(ArtIcon(ArtId::kAppIcon, 32));
  auto* panel = new wxPanel(this);
  auto* column = new wxBoxSizer(wxVERTICAL);

  auto* top = new wxBoxSizer(wxHORIZONTAL);
  file_ = new wxStaticText(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                           wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
  file_->SetMinSize(wxSize(panel->FromDIP(300), -1));
  rate_ = new wxStaticText(panel, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
                           wxALIGN_RIGHT | wxST_NO_AUTORESIZE);
  // Fixed to the width of a sample rate, so with no auto-resize the layout does not shift as the
  // rate changes.
  rate_->SetMinSize(wxSize(panel->GetTextExtent("0000.0 Mb/s").GetWidth(), -1));
  top->Add(file_, wxSizerFlags(1).Border(wxRIGHT).CenterVertical());
  top->Add(rate_, wxSizerFlags().CenterVertical());
  column->Add(top, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxTOP));

  gauge_ = new wxGauge(panel, wxID_ANY, kProgressRange);
  column->Add(gauge_, wxSizerFlags().Expand().Border());

  auto* bottom = new wxBoxSizer(wxHORIZONTAL);
  remaining_ = new wxStaticText(panel, wxID_ANY, wxString());
  close_ = new wxButton(panel, wxID_CLOSE, WxTr("C&lose"));
  cancel_ = new wxButton(panel, wxID_CANCEL, WxTr("&Cancel"));
  bottom->Add(remaining_, wxSizerFlags(1).CenterVertical());
  bottom->Add(close_, wxSizerFlags().Border(wxRIGHT));
  bottom->Add(cancel_, wxSizerFlags());
  column->Add(bottom, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM));

  panel->SetSizer(column);
  auto* outer = new wxBoxSizer(wxVERTICAL);
  outer->Add(panel, wxSizerFlags(1).Expand());
  SetSizerAndFit(outer);
  close_->SetDefault();
  // Escape closes the window; only the Cancel button stops the restore.
  SetEscapeId(wxID_CLOSE);

  close_->Bind(wxEVT_BUTTON, &RestoreProgressWindow::OnCloseButton, this);
  cancel_->Bind(wxEVT_BUTTON, &RestoreProgressWindow::OnCancel, this);
  Bind(wxEVT_CLOSE_WINDOW, &RestoreProgressWindow::OnClose, this);
  Bind(wxEVT_TIMER, [this](wxTimerEvent&) { Tick(); });
  // Texts are filled before the first tick, so the window never shows empty labels.
  UpdateTexts();
  timer_.Start(kTickMs);
}

RestoreProgressWindow::~RestoreProgressWindow() {
  timer_.Stop();
  // Also cleared here, for a window deleted without Destroy.
  if (current_window == this) current_window = nullptr;
}

bool RestoreProgressWindow::Destroy() {
  // Cleared at once because wxWidgets deletes the dialog later. A ShowRestoreProgress in between
  // then creates a new window instead of reusing this one.
  if (current_window == this) current_window = nullptr;
  timer_.Stop();
  return wxDialog::Destroy();
}

// Only an end counts down the waits. Any notice forgets the shown texts, so every control is
// rewritten.
void RestoreProgressWindow::OnNotice(const RestoreProgressNotice& notice) {
  if (notice.kind == RestoreNotice::kEnded) {
    waits_.Ended(notice.restore_id);
    if (waits_.waiting() <= 0) {
      Destroy();
      return;
    }
  }
  ForgetShown();
  UpdateTexts();
}

// restore_id 0 means the request was not taken, so only the count of requests on their way drops.
void RestoreProgressWindow::RequestAnswered(int64_t restore_id) {
  waits_.Answered(restore_id);
  if (waits_.waiting() <= 0) {
    Destroy();
    return;
  }
  ForgetShown();
  UpdateTexts();
}

// ticks is shared by all windows. With quarter-second ticks, every fourth tick updates the rate
// and every fortieth the 60-second average.
void RestoreProgressWindow::Tick() {
  ++ticks;
  const uint32_t elapsed = ticks * kTickMs;
  ProcessRestoreFeed().With([elapsed](TransferStatus& status) {
    status.AddIdleSamples();
    if (elapsed % 1000 == 0) status.UpdateRestoreRate();
    if (elapsed % 10000 == 0) status.UpdateAverageRestoreRate();
    return 0;
  });
  UpdateTexts();
  // A restore that ends within kHiddenMs destroys the window before it is ever shown.
  if (!IsShown() && platform::CurrentClock().TickMs() - created_ms_ >= kHiddenMs) Show();
}

void RestoreProgressWindow::ForgetShown() { shown_.reset(); }

void RestoreProgressWindow::UpdateTexts() {
  // Another's request running between this window's own shows as a wait.
  const bool shown = waits_.Shows(ProcessRestoreFeed().RunningRestore());
  // For another requester's restore a fresh status is used, so this window shows idle texts
  // instead of that progress.
  const RestoreProgressTexts texts = ProcessRestoreFeed().With([shown](TransferStatus& status) {
    return shown ? ComputeRestoreProgress(status) : ComputeRestoreProgress(TransferStatus(false));
  });
  // shown_ is empty after ForgetShown, which forces every control to be set.
  if (!shown_ || shown_->remaining != texts.remaining) SetTextIfChanged(remaining_, texts.remaining);
  if (!shown_ || shown_->position != texts.position) gauge_->SetValue(texts.position);
  if (!shown_ || shown_->file != texts.file) SetTextIfChanged(file_, texts.file);
  if (!shown_ || shown_->rate != texts.rate) SetTextIfChanged(rate_, texts.rate);
  shown_ = texts;
}

// Only Cancel tells the engine to stop; the close button and the close event just close the
// window.
void RestoreProgressWindow::OnCancel(wxCommandEvent&) {
  SendEngineCommandInBackground(MSG_RESTORE_STOP);
  Destroy();
}

void RestoreProgressWindow::OnCloseButton(wxCommandEvent&) { Destroy(); }

void RestoreProgressWindow::OnClose(wxCloseEvent&) { Destroy(); }

RestoreProgressWindow* ShowRestoreProgress() {
  // Every caller gets the same window until it is destroyed.
  if (!current_window) current_window = new RestoreProgressWindow();
  current_window->AddReference();
  return current_window;
}

void AnswerRestoreProgress(int64_t restore_id) {
  if (current_window) current_window->RequestAnswered(restore_id);
}

// A release counts as an answer for a request that was not taken.
void ReleaseRestoreProgress() { AnswerRestoreProgress(0); }

RestoreProgressWindow* CurrentRestoreProgressWindow() { return current_window; }

// Runs on the listener thread; a null message is ignored, and a hand-over is posted only when
// Deliver asks for one.
void DeliverToProgressWindow(std::unique_ptr<PipeMessageBase> message) {
  if (message && ProcessRestoreFeed().Deliver(*message)) PostToGui(DeliverNotices);
}

}  // namespace zarn
