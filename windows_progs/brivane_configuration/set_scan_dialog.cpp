/*
 * Runs a set's scan on a worker while the GUI thread waits. RunScan starts the worker and polls
 * briefly, and only a scan still busy after that shows the dialog modally. The worker counts
 * matches into found_, which the timer turns into the progress text every kTimerMs. It sets done_
 * when it finished without a stop request, and the timer then ends the modal loop. Cancel joins
 * the worker before the undo record is replayed, so undo_ is not read while the worker writes it.
 */
#include "brivane_configuration/set_scan_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "core/backup_set.h"
#include "core/translation.h"
#include "gui/busy_spinner.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"
#include "platform/clock.h"

namespace zarn {

SetScanDialog::SetScanDialog(wxWindow* parent, wxWindowID id, SelectionSync& sync, BackupSet& set,
                             int index)
    : wxDialog(parent, id, wxEmptyString, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX),
      sync_(sync),
      set_(set),
      index_(index),
      timer_(this, kTimerId) {
  spinner_ = new BusySpinner(this, wxID_ANY);
  auto* title = new wxStaticText(this, wxID_ANY, WxTr("Scanning for files that match this set..."));
  progress_ = new wxStaticText(this, wxID_ANY, " ");
  auto* warning = new wxStaticText(this, wxID_ANY, WxTr("If you click Cancel your changes will be lost."));
  auto* cancel = new wxButton(this, wxID_CANCEL);
  auto* texts = new wxBoxSizer(wxVERTICAL);
  texts->Add(title);
  texts->Add(progress_, wxSizerFlags().Expand());
  auto* top = new wxBoxSizer(wxHORIZONTAL);
  top->Add(spinner_, wxSizerFlags().CentreVertical().Border(wxRIGHT, FromDIP(10)));
  top->Add(texts, wxSizerFlags(1));
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(cancel);
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(top, wxSizerFlags().Expand().Border(wxALL, FromDIP(12)));
  column->Add(warning, wxSizerFlags().Border(wxALL, FromDIP(7)));
  column->Add(buttons, wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(8)));
  SetSizerAndFit(column);
  CentreOnParent();
  Bind(wxEVT_TIMER, &SetScanDialog::OnTimer, this, kTimerId);
  timer_.Start(kTimerMs);
}

SetScanDialog::~SetScanDialog() {
  timer_.Stop();
  // The worker's lambda uses this object's members, so it is stopped and joined while they still
  // exist. StopWorker returns at once when no scan ran.
  StopWorker();
}

void SetScanDialog::StopWorker() {
  if (!worker_) return;
  worker_->RequestStop();
  worker_->Join();
}

int SetScanDialog::RunScan(int delay_ms) {
  // Clears what an earlier run left, so done() and the count start again from false and 0.
  done_.store(false, std::memory_order_release);
  found_.store(0);
  undo_.entries.clear();
  set_.ClearFiles();
  worker_ = std::make_unique<WorkerThread>();
  worker_->Start([this] {
    sync_.Sync(&set_, &found_, index_, &undo_);
    // A stopped scan leaves done_ false, so the timer never closes the dialog for it.
    if (!ThreadShouldStop()) done_.store(true, std::memory_order_release);
  });
  spinner_->Start();
  // A short scan shows nothing; the wait is a few 50 ms sleeps at most.
  for (int waited = 0; waited < delay_ms; waited += 50) {
    if (done()) break;
    platform::CurrentClock().SleepMs(50);
  }
  int result = kScanDoneId;
  // If the scan ends just before ShowModal, the next timer tick ends the modal loop with
  // kScanDoneId.
  if (!done()) result = ShowModal();
  if (result == wxID_CANCEL) {
    StopWorker();
    // UndoSync runs only after the join, so the worker no longer changes undo_ or the selection
    // while it is replayed.
    sync_.UndoSync(undo_);
    undo_.entries.clear();
    return wxID_CANCEL;
  }
  // A finished worker has already returned; the join only reclaims the thread.
  StopWorker();
  return kScanDoneId;
}

void SetScanDialog::OnTimer(wxTimerEvent&) {
  if (!done()) {
    progress_->SetLabel(Wx(FormatText(Tr("Scanned so far: %d"), static_cast<long long>(found_.load()))));
    return;
  }
  if (IsModal()) EndModal(kScanDoneId);
}

}  // namespace zarn
