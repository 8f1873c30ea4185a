// AboutDialog: the product's name, version and copyright beside its logo.
#pragma once

#include <wx/dialog.h>

namespace zarn {

class AboutDialog : public wxDialog {
 public:
  static constexpr int kOkId = 5100;
  explicit AboutDialog(wxWindow* parent);
};

}  // namespace zarn
