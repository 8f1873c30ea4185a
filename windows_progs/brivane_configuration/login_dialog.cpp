/*
 * Builds the login dialog and the helpers it shares. The dialog puts a logo and a sign-up link
 * beside the user name, password and remember fields. It ends modal through OnLogin only after
 * CheckAccountFields passes. The remember box writes the auto-login option as soon as it is
 * toggled, not when Login is pressed. The free functions lower-case user names, check the two
 * fields, and show the box for refusal results.
 */
#include "brivane_configuration/login_dialog.h"

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbmp.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "core/parameters.h"
#include "gui/art.h"
#include "gui/hyperlink.h"
#include "gui/web_site.h"
#include "gui/wx_support.h"

namespace zarn {

std::string LowerCaseUserName(const std::string& user) {
  return Utf8(Wx(user).Lower());
}

LoginDialog::LoginDialog(wxWindow* parent, wxWindowID id)
    : wxDialog(parent, id, "Zarn Login", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  SetBackgroundColour(*wxWHITE);
  auto* logo = new wxStaticBitmap(this, wxID_ANY, Art(ArtId::kLogo, wxSize(64, 64)));
  sign_up_ = new wxHyperLink(this, wxID_ANY, WxTr("Sign up at ") + Wx(WebSiteName()));
  sign_up_->SetURL(Wx(SignUpPageAddress()));
  auto* user_label = new wxStaticText(this, wxID_ANY, WxTr("Username (email address):"));
  user_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition,
                         wxSize(FromDIP(220), -1));
  auto* password_label = new wxStaticText(this, wxID_ANY, WxTr("Password:"));
  password_ = new wxTextCtrl(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                             wxTE_PASSWORD);
  remember_ = new wxCheckBox(this, kRememberId, WxTr("Remember my password"));
  remember_->SetValue(GetOptionAutoLogin());
  auto* login = new wxButton(this, kLoginId, WxTr("Login"));
  auto* cancel = new wxButton(this, wxID_CANCEL);
  // Login is the default button, so Enter in either text field presses it.
  login->SetDefault();

  auto* left = new wxBoxSizer(wxVERTICAL);
  left->Add(logo, wxSizerFlags().Centre());
  left->Add(sign_up_, wxSizerFlags().Centre().Border(wxTOP, FromDIP(7)));
  left->AddStretchSpacer();
  auto* buttons = new wxBoxSizer(wxHORIZONTAL);
  buttons->AddStretchSpacer();
  buttons->Add(login);
  buttons->Add(cancel, wxSizerFlags().Border(wxLEFT, FromDIP(7)));
  auto* right = new wxBoxSizer(wxVERTICAL);
  right->Add(user_label);
  right->Add(user_, wxSizerFlags().Expand().Border(wxTOP, FromDIP(5)));
  right->Add(password_label, wxSizerFlags().Border(wxTOP, FromDIP(7)));
  right->Add(password_, wxSizerFlags().Expand().Border(wxTOP, FromDIP(5)));
  right->Add(remember_, wxSizerFlags().Border(wxTOP | wxBOTTOM, FromDIP(10)));
  right->AddStretchSpacer();
  right->Add(buttons, wxSizerFlags().Expand());
  auto* row = new wxBoxSizer(wxHORIZONTAL);
  row->Add(left, wxSizerFlags().Expand().Border(wxALL, FromDIP(7)));
  // Only the right column takes spare width, so the fields stretch while the logo column keeps its
  // size.
  row->Add(right, wxSizerFlags(1).Expand().Border(wxALL, FromDIP(7)));
  // Fits the dialog to the sizer's minimum size; the style has no resize border, so the user
  // cannot change this size.
  SetSizerAndFit(row);
  Centre();
  login->Bind(wxEVT_BUTTON, &LoginDialog::OnLogin, this);
  remember_->Bind(wxEVT_CHECKBOX, [this](wxCommandEvent&) { SetOptionAutoLogin(remember_->GetValue()); });
}

void LoginDialog::SetUsername(const std::string& user) { user_->SetValue(Wx(user)); }
// Lower-cased only on the way out; the field keeps what the user typed.
std::string LoginDialog::GetUsername() const { return LowerCaseUserName(Utf8(user_->GetValue())); }
std::string LoginDialog::GetPassword() const { return Utf8(password_->GetValue()); }

void LoginDialog::ShowSignUpLink(bool show) {
  sign_up_->Show(show);
  // Layout gives the link's room in the left column back, or takes it again.
  Layout();
}

void LoginDialog::OnLogin(wxCommandEvent&) {
  // On failure the dialog stays open, with the focus on the empty field.
  if (CheckAccountFields(this, user_, password_)) EndModal(wxID_OK);
}

bool CheckAccountFields(wxWindow* parent, wxTextCtrl* user, wxTextCtrl* password) {
  // Only emptiness is checked, so a name of spaces passes. The user name is checked first, so when
  // both fields are empty only its box shows.
  if (user->GetValue().empty()) {
    wxMessageBox(WxTr("Please enter a username"), WxTr("Missing Username"), wxOK | wxICON_ERROR, parent);
    user->SetFocus();
    return false;
  }
  if (password->GetValue().empty()) {
    wxMessageBox(WxTr("Please enter a password"), WxTr("Missing Password"), wxOK | wxICON_ERROR, parent);
    password->SetFocus();
    return false;
  }
  return true;
}

bool ShowLoginRefusal(wxWindow* parent, int32_t result) {
  if (result == 3 || result == 4) {
    wxMessageBox(WxTr("Incorrect username or password. Please try again."), WxTr("Login failed"),
                 wxOK | wxICON_INFORMATION, parent);
    return true;
  }
  if (result == -18) {
    wxMessageBox(WxTr("This machine has been referred to the same user more than once.\n\n"
                      "Please login with the original username and password."),
                 WxTr("Login failed"), wxOK | wxICON_INFORMATION, parent);
    return true;
  }
  // Any other result is left to the caller.
  return false;
}

}  // namespace zarn
