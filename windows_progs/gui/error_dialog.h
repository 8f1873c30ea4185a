// ErrorDialog: a modal box for one result code: its message and a link to the page that explains
// it. The caller shows it modally and destroys it; it stores nothing.
#pragma once

#include <cstdint>

#include <wx/dialog.h>

namespace zarn {

class wxHyperLink;

class ErrorDialog : public wxDialog {
 public:
  ErrorDialog(wxWindow* parent, wxWindowID id, int32_t code);

  wxHyperLink* link() const { return link_; }

 private:
  wxHyperLink* link_ = nullptr;
};

}  // namespace zarn
