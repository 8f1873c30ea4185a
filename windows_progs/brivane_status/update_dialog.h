// UpdateDialog: the prompt that offers an installer the service has downloaded. OK (5100) runs
// it; Cancel (5101) or the close box declines.
#pragma once

#include <wx/dialog.h>

namespace zarn {

class UpdateDialog : public wxDialog {
 public:
  static constexpr int kOkId = 5100;
  static constexpr int kCancelId = 5101;
  explicit UpdateDialog(wxWindow* parent);
};

}  // namespace zarn
