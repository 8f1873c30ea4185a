// SetScanDialog: finds the files a backup set matches after its rules or folders changed, on a
// worker, and records them with the selection synchroniser. A scan that ends within the start
// delay shows nothing; a longer one shows the dialog with the number of files found so far and
// a Cancel button. Cancel stops the worker (stop request and join) and takes back everything the
// scan changed in the selection, so the caller can discard the edited set. GUI thread only,
// except the worker.
#pragma once

#include <atomic>
#include <memory>

#include <wx/dialog.h>
#include <wx/timer.h>

#include "brivane_configuration/model/selection_sync.h"
#include "core/worker_thread.h"

class wxStaticText;

namespace zarn {

class BackupSet;
class BusySpinner;

class SetScanDialog : public wxDialog {
 public:
  static constexpr int kScanDoneId = 5100;  // the toolkit's OK
  static constexpr int kTimerId = 100;
  static constexpr int kTimerMs = 200;

  // set: the working copy to scan; index: its place in the set list (-1 for a new set).
  SetScanDialog(wxWindow* parent, wxWindowID id, SelectionSync& sync, BackupSet& set, int index);
  ~SetScanDialog() override;

  // Runs the scan: kScanDoneId when it finished, wxID_CANCEL when the user cancelled it.
  int RunScan(int delay_ms);

  bool done() const { return done_.load(std::memory_order_acquire); }
  wxStaticText* progress_text() const { return progress_; }

 private:
  void StopWorker();
  void OnTimer(wxTimerEvent& event);

  SelectionSync& sync_;
  BackupSet& set_;
  int index_;
  std::atomic<bool> done_{false};
  std::atomic<int64_t> found_{0};
  SyncUndo undo_;  // written by the worker, read after it was joined
  BusySpinner* spinner_ = nullptr;
  wxStaticText* progress_ = nullptr;
  wxTimer timer_;
  std::unique_ptr<WorkerThread> worker_;  // last: joined before the rest goes
};

}  // namespace zarn
