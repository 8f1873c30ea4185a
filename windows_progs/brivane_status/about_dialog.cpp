#include "brivane_status/about_dialog.h"

#include <wx/button.h>
#include <wx/stockitem.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>

#include "core/text_helpers.h"
#include "gui/art.h"
#include "core/translation.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"

namespace zarn {

AboutDialog::AboutDialog(wxWindow* parent)
    : wxDialog(parent, wxID_ANY, WxTr("About Zarn"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog") {
  SetBackgroundColour(*wxWHITE);
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(new wxStaticBitmap(this, wxID_ANY, Art(ArtId::kLogo, wxSize(64, 64))),
           wxSizerFlags().Border(wxALL, FromDIP(7)));
  auto* column = new wxBoxSizer(wxVERTICAL);
  // wxST_NO_AUTORESIZE together with Expand keeps each label as wide as the column, so the
  // centring applies across the column's whole width.
  auto add_text = [&](const wxString& text) {
    column->Add(new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                                 wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE),
                wxSizerFlags().Expand());
  };
  add_text(WxTr("Zarn Remote Backup"));
  add_text(Wx(FormatText(Tr("Version: %s"), kClientVersionText)));
  column->AddStretchSpacer();
  add_text(WxTr("Copyright (c) 2026"));
  add_text(WxTr("The Zarn Remote Backup developers"));
  column->AddStretchSpacer();
  auto* ok = new wxButton(this, kOkId, wxGetStockLabel(wxID_OK));
  ok->SetDefault();
  column->Add(ok, wxSizerFlags().Centre().Border(wxTOP, FromDIP(7)));
  row->Add(column, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(7)));
  SetAffirmativeId(kOkId);
  SetEscapeId(kOkId);
  // The dialog takes the size its contents need; the style has no resize border, so that size
  // stays.
  SetSizerAndFit(row);
}

}  // namespace zarn
