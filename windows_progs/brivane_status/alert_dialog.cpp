/*
 * Builds one of two alerts, chosen by mode. The over-quota alert carries a checkbox that writes
 * the quota-warning option at each click. The other alert says that no backup has succeeded within
 * the configured number of days. Only the over-quota mode creates the checkbox and binds its
 * handler, so dont_show_ stays null in the overdue mode. OK serves as both the affirmative and the
 * escape id.
 */
#include "brivane_status/alert_dialog.h"

#include <wx/button.h>
#include <wx/stockitem.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "core/parameters.h"
#include "gui/art.h"
#include "core/translation.h"
#include "gui/text_format.h"
#include "gui/wx_support.h"

namespace zarn {

AlertDialog::AlertDialog(wxWindow* parent, Mode mode)
    : wxDialog(parent, wxID_ANY, wxString(), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog") {
  SetIcon(ArtIcon(ArtId::kAppIcon, 32));
  const wxString text =
      mode == kOverQuota
          ? WxTr("You are over quota, please reconfigure to use less space.")
          : Wx(FormatText(Tr("More than %s days have passed since the last successful backup."),
                          std::to_string(GetWarningDays())));
  auto* column = new wxBoxSizer(wxVERTICAL);
  column->Add(new wxStaticText(this, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                               wxALIGN_CENTRE_HORIZONTAL | wxST_NO_AUTORESIZE),
              wxSizerFlags().Expand().Border(wxALL, FromDIP(7)));
  if (mode == kOverQuota) {
    dont_show_ = new wxCheckBox(this, kDontShowId, WxTr("Don't show this alert again"));
    // The box shows the stored option inverted: it starts checked when quota warnings are already
    // off.
    dont_show_->SetValue(!GetOptionQuotaWarn());
    column->Add(dont_show_, wxSizerFlags().Centre().Border(wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(7)));
    Bind(wxEVT_CHECKBOX, &AlertDialog::OnDontShowAgain, this, kDontShowId);
  }
  auto* ok = new wxButton(this, kOkId, wxGetStockLabel(wxID_OK));
  ok->SetDefault();
  column->Add(ok, wxSizerFlags().Centre().Border(wxLEFT | wxRIGHT | wxBOTTOM, FromDIP(7)));
  SetAffirmativeId(kOkId);
  SetEscapeId(kOkId);
  SetTitle(mode == kOverQuota ? WxTr("Zarn Quota Error") : WxTr("Zarn Error"));
  SetSizerAndFit(column);
}

// Each click stores the inverse of the box. Unchecking it again before OK turns the warning back
// on. This is reached only in over-quota mode, where dont_show_ is set.
void AlertDialog::OnDontShowAgain(wxCommandEvent&) { SetOptionQuotaWarn(!dont_show_->GetValue()); }

}  // namespace zarn
