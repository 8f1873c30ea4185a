/*
 * Builds the update prompt: a message above an OK and a Cancel button of equal width. The button
 * ids make the modal result tell OK apart from declining.
 */
#include "brivane_status/update_dialog.h"

#include <wx/button.h>
#include <wx/stockitem.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/wx_support.h"

namespace zarn {

UpdateDialog::UpdateDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, WxTr("Zarn Update Available"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog") {
  SetTitle(WxTr("Zarn Update Available"));
  auto* column = new wxBoxSizer(wxVERTICAL);
  auto* text = new wxStaticText(
      this, wxID_ANY,
      WxTr("A new, improved version of Zarn is available and has been downloaded.\n\nWould you "
           "like to install this update now?\n(Don't worry, your current configuration will be "
           "preserved!)"));
  column->Add(text, wxSizerFlags().Border(wxALL, FromDIP(7)));
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  // Stock labels give the platform's translated OK and Cancel text.
  auto* ok = new wxButton(this, kOkId, wxGetStockLabel(wxID_OK));
  auto* cancel = new wxButton(this, kCancelId, wxGetStockLabel(wxID_CANCEL));
  row->Add(ok, wxSizerFlags(1).Border(wxRIGHT, FromDIP(3)));
  row->Add(cancel, wxSizerFlags(1).Border(wxLEFT, FromDIP(3)));
  column->Add(row, wxSizerFlags(1).Centre().Border(wxALL, FromDIP(7)));
  // Enter presses OK.
  ok->SetDefault();
  // OK ends ShowModal with kOkId. Escape and the close box end it with kCancelId, which the caller
  // treats as declined.
  SetAffirmativeId(kOkId);
  SetEscapeId(kCancelId);
  // Sizes the dialog to fit its text and buttons.
  SetSizerAndFit(column);
}

}  // namespace zarn
