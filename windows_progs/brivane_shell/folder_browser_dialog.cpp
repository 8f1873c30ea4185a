/*
 * Builds the folder browser: the prompt wrapped to 360 DIPs, a directory-only tree starting at the
 * home folder, and OK and Cancel below a separator, fitted into a resizable dialog.
 */
#include "brivane_shell/folder_browser_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/utils.h>

#include "gui/wx_support.h"

namespace zarn {

FolderBrowserDialog::FolderBrowserDialog(wxWindow* parent, const wxString& prompt)
    : wxDialog(parent, wxID_ANY, WxTr("Browse For Folder"), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE | wxRESIZE_BORDER) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(this, wxID_ANY, prompt);
  text->Wrap(FromDIP(360));
  column->Add(text, wxSizerFlags().Border());
  tree_ = new wxGenericDirCtrl(this, wxID_ANY, wxGetHomeDir(), wxDefaultPosition,
                               FromDIP(wxSize(360, 300)), static_cast<long>(wxDIRCTRL_DIR_ONLY) | wxBORDER_THEME);
  // Only the tree has proportion 1, so resizing grows the tree and leaves the prompt and buttons
  // at their size.
  column->Add(tree_, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT));
  if (wxSizer* buttons = CreateSeparatedButtonSizer(wxOK | wxCANCEL)) {
    column->Add(buttons, wxSizerFlags().Expand().Border());
  }
  SetSizerAndFit(column);
}

}  // namespace zarn
