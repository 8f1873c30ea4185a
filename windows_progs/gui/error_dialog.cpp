/*
 * Builds the error box for one result code. It holds a centred message from the error table, a
 * link whose label and target are both the code's page address, and an OK button that is the
 * default.
 */
#include "gui/error_dialog.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/error_table.h"
#include "gui/hyperlink.h"
#include "gui/wx_support.h"

namespace zarn {

ErrorDialog::ErrorDialog(wxWindow* parent, wxWindowID id, int32_t code)
    : wxDialog(parent, id, WxTr("Zarn Error"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  auto* column = new wxBoxSizer(wxVERTICAL);
  const wxString text = WxTr("An error occurred: ") + Wx(GetErrorMessage(code)) +
                        WxTr("\nVisit this link for more information:");
  column->Add(new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL),
              wxSizerFlags().Centre().Border(wxALL, FromDIP(12)));
  const wxString address = Wx(GetErrorPageAddress(GetErrorPageKey(code)));
  link_ = new wxHyperLink(this, wxID_ANY, address);
  link_->SetURL(address);
  column->Add(link_, wxSizerFlags().Centre().Border(wxLEFT | wxRIGHT, FromDIP(7)));
  auto* ok = new wxButton(this, wxID_OK);
  ok->SetDefault();
  column->Add(ok, wxSizerFlags().Centre().Border(wxALL, FromDIP(12)));
  // Escape and the close box end the dialog with wxID_OK, the same result as the button. The
  // widget test relies on ShowModal returning this.
  SetEscapeId(wxID_OK);
  SetSizerAndFit(column);
}

}  // namespace zarn
