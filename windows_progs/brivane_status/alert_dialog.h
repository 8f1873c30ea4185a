// AlertDialog: the two alerts of the once-a-minute summary. Mode 0: over quota, with "Don't show
// this alert again" (clears options.quotawarn at once). Mode 1: no successful backup for
// options.warning_days days.
#pragma once

#include <wx/dialog.h>

class wxCheckBox;

namespace zarn {

class AlertDialog : public wxDialog {
 public:
  enum Mode { kOverQuota = 0, kOverdue = 1 };
  static constexpr int kDontShowId = 100;
  static constexpr int kOkId = 5100;

  AlertDialog(wxWindow* parent, Mode mode);
  wxCheckBox* dont_show_again() const { return dont_show_; }

 private:
  void OnDontShowAgain(wxCommandEvent& event);
  wxCheckBox* dont_show_ = nullptr;
};

}  // namespace zarn
