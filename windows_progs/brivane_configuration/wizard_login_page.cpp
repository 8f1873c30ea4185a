/*
 * Drives the wizard's login step. Validate checks the fields and sends the login through the
 * program, keeping its request id; OnLoginResult takes the answer. A failure unlocks the page and
 * shows why. A success stores the account and quota, sets D and K from the encryption check, and
 * moves the wizard on by itself, with the fields left locked.
 */
#include "brivane_configuration/wizard_login_page.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "brivane_configuration/config_program.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/login_dialog.h"
#include "brivane_configuration/login_outcome.h"
#include "brivane_configuration/personal_key_prompts.h"
#include "core/parameters.h"
#include "gui/busy_spinner.h"
#include "gui/error_dialog.h"
#include "gui/hyperlink.h"
#include "gui/web_site.h"
#include "gui/wx_support.h"

namespace zarn {

namespace {
// Blank status text of some width, shown while no login runs and put back after a failed one.
const wxString kIdleStatus(' ', 18);
}

WizardLoginPage::WizardLoginPage(ConfigWizard* wizard)
    : WizardPage(wizard, WizardPageId::kLogin, wxEmptyString, wxEmptyString, true) {
  SetBackgroundColour(*wxWHITE);
  auto* intro = new wxStaticText(
      this, wxID_ANY,
      WxTr("Please enter the information for the account you created at\n") + Wx(WebSiteName()) +
          WxTr(".  If you have not yet created an account, click\nthe link to sign up."),
      wxDefaultPosition, wxDefaultSize, wxALIGN_CENTRE_HORIZONTAL);
  auto* user_label = new wxStaticText(this, wxID_ANY, WxTr("Username (email address):"));
  user_ = new wxTextCtrl(this, wxID_ANY, Wx(GetAccountUserName()), wxDefaultPosition,
                         wxSize(FromDIP(240), -1));
  auto* password_label = new wxStaticText(this, wxID_ANY, WxTr("Password:"));
  password_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_PASSWORD);
  remember_ = new wxCheckBox(this, kRememberId, WxTr("Remember my password"));
  // The check box starts from the stored auto-login option and writes it back on every toggle
  // (bound at the end of the constructor), whether or not the login later succeeds.
  remember_->SetValue(GetOptionAutoLogin());
  spinner_ = new BusySpinner(this, wxID_ANY);
  spinner_->Hide();  // shown from the first login on; its room is kept meanwhile
  status_ = new wxStaticText(this, wxID_ANY, kIdleStatus);
  auto* new_to = new wxStaticText(this, wxID_ANY, WxTr("New to Zarn? "));
  sign_up_ = new wxHyperLink(this, wxID_ANY, WxTr("Sign up at ") + Wx(WebSiteName()));
  sign_up_->SetURL(Wx(SignUpPageAddress()));

  auto* fields = new wxBoxSizer(wxVERTICAL);
  fields->Add(user_label);
  fields->Add(user_, wxSizerFlags().Expand().Border(wxTOP, FromDIP(5)));
  fields->Add(password_label, wxSizerFlags().Border(wxTOP, FromDIP(7)));
  fields->Add(password_, wxSizerFlags().Expand().Border(wxTOP, FromDIP(5)));
  fields->Add(remember_, wxSizerFlags().Border(wxTOP | wxBOTTOM, FromDIP(10)));
  auto* busy = new wxBoxSizer(wxHORIZONTAL);
  // The reserved space keeps the status text from shifting when the spinner appears.
  busy->Add(spinner_, wxSizerFlags().CentreVertical().ReserveSpaceEvenIfHidden());
  busy->Add(status_, wxSizerFlags().CentreVertical().Border(wxLEFT, FromDIP(7)));
  auto* link = new wxBoxSizer(wxHORIZONTAL);
  link->Add(new_to, wxSizerFlags().CentreVertical());
  link->Add(sign_up_, wxSizerFlags().CentreVertical());
  wxBoxSizer* c = content();
  c->AddStretchSpacer();
  c->Add(intro, wxSizerFlags().Centre());
  c->AddStretchSpacer();
  c->Add(fields, wxSizerFlags().Centre());
  c->AddStretchSpacer();
  c->Add(busy, wxSizerFlags().Centre());
  c->AddStretchSpacer();
  c->Add(link, wxSizerFlags().Border(wxLEFT | wxBOTTOM, FromDIP(7)));
  remember_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { SetOptionAutoLogin(remember_->GetValue()); });
}

// The remember box stays enabled; only Next and the two fields follow the busy state.
void WizardLoginPage::SetBusy(bool busy) {
  if (wxWindow* next = wizard()->FindWindow(wxID_FORWARD)) next->Enable(!busy);
  user_->Enable(!busy);
  password_->Enable(!busy);
}

// The wizard asks this before going forward, and false holds the page. It returns true only once
// logged in. Sending a login also returns false, because OnLoginResult moves the page on itself.
// While a request is pending, further Next clicks do nothing.
bool WizardLoginPage::Validate() {
  if (logged_in_) return true;
  if (request_ != 0) return false;
  if (!CheckAccountFields(this, user_, password_)) return false;
  SetBusy(true);
  spinner_->Show();
  spinner_->Start();
  status_->SetLabel(WxTr("Logging in..."));
  request_ = wizard()->program().SendLogin(LowerCaseUserName(Utf8(user_->GetValue())),
                                           Utf8(password_->GetValue()));
  return false;
}

void WizardLoginPage::OnLoginResult(const LoginResult& r) {
  // While a login is in flight only its own answer counts: the engine's, or ours saying it
  // could not be sent. Anything else (the loader's "no stored account") is stale.
  if (request_ != 0 && r.source == LoginResult::Source::kProgram && r.request != request_) return;
  request_ = 0;
  if (r.result != 0) {
    SetBusy(false);
    logged_in_ = false;
    // A refusal that ShowLoginRefusal does not handle gets the generic error dialog, except
    // kResultAutoLoginNotSet, which shows nothing.
    if (!ShowLoginRefusal(this, r.result) && r.result != kResultAutoLoginNotSet) {
      ErrorDialog dialog(this, wxID_ANY, r.result);
      dialog.ShowModal();
    }
    spinner_->StopInactive();
    spinner_->Hide();  // no login runs: nothing turns, nothing waits to
    status_->SetLabel(kIdleStatus);
    return;
  }
  CacheQuota(r.quota, r.used);
  SetAccountUserName(LowerCaseUserName(Utf8(user_->GetValue())));
  SetAccountPassword(Utf8(password_->GetValue()));
  // D and K are set here, before GetNext, because the routing after the login page branches on
  // them: K leads to the personal key page, and otherwise D leads to the encryption choice.
  const EncryptionCheck check = ApplyEncryptionCheck(r.encryption_type);
  if (check == EncryptionCheck::kKeyMissing) wizard()->program().ResetPersonalKeyStateSoon();
  decision_needed_ = check != EncryptionCheck::kNone;
  key_reentry_ = check == EncryptionCheck::kReenterKey || check == EncryptionCheck::kKeyMissing;
  spinner_->StopDone();
  status_->SetLabel(WxTr("Logged in"));
  logged_in_ = true;
  // The fields stay locked: the account is the one logged in. Next works again.
  if (wxWindow* next = wizard()->FindWindow(wxID_FORWARD)) next->Enable();
  if (key_reentry_) WarnKeyMustBeReentered(this);
  wizard()->ShowPage(GetNext(), true);
}

}  // namespace zarn
