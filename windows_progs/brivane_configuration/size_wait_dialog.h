// SizeWaitDialog: lets Save wait for the background size calculation, so that the quota test
// sees the selection's final size. It shows only when the calculation is still busy, ends by
// itself once the calculation is idle, and its Cancel gives up the save. GUI thread only.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

namespace zarn {

class SelectionSync;

class SizeWaitDialog : public wxDialog {
 public:
  static constexpr int kTimerId = 100;

  SizeWaitDialog(wxWindow* parent, wxWindowID id, const SelectionSync& sync);
  ~SizeWaitDialog() override;

  // wxID_OK at once when the calculation is idle and no pass runs; otherwise the dialog is shown
  // modally until it is (wxID_OK) or the user cancels (wxID_CANCEL).
  int RunIfBusy();

 private:
  void OnTimer(wxTimerEvent& event);

  const SelectionSync& sync_;
  wxTimer timer_;
};

}  // namespace zarn
