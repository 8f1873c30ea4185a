// The folder browser of Copy To: a tree of folders under a line that says what to choose, with
// OK and Cancel. Modal, GUI thread.
#pragma once

#include <wx/dialog.h>
#include <wx/dirctrl.h>
#include <wx/string.h>

namespace zarn {

class FolderBrowserDialog : public wxDialog {
 public:
  FolderBrowserDialog(wxWindow* parent, const wxString& prompt);

  // POSIX paths, as the toolkit speaks them.
  wxString GetPath() const { return tree_->GetPath(); }
  void SetPath(const wxString& path) { tree_->SetPath(path); }

 private:
  wxGenericDirCtrl* tree_;
};

}  // namespace zarn
