// LoginDialog: asks a configured program's user for the account's user name and password when
// the automatic login did not happen or failed. It only collects and checks the two fields; the
// splash sends the request. Ends with wxID_OK (Login) or wxID_CANCEL. GUI thread only.
#pragma once

#include <cstdint>
#include <string>

#include <wx/dialog.h>

class wxCheckBox;
class wxTextCtrl;

namespace zarn {

class wxHyperLink;

class LoginDialog : public wxDialog {
 public:
  static constexpr int kLoginId = 100;
  static constexpr int kRememberId = 101;

  LoginDialog(wxWindow* parent, wxWindowID id);

  void SetUsername(const std::string& user);
  // The user name in lower case; the password as typed.
  std::string GetUsername() const;
  std::string GetPassword() const;
  void ShowSignUpLink(bool show);

  wxTextCtrl* user_field() const { return user_; }
  wxTextCtrl* password_field() const { return password_; }
  wxCheckBox* remember() const { return remember_; }
  wxHyperLink* sign_up() const { return sign_up_; }

 private:
  void OnLogin(wxCommandEvent& event);

  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxCheckBox* remember_ = nullptr;
  wxHyperLink* sign_up_ = nullptr;
};

// Lower case as the account names are stored (the user-name rule of the service).
std::string LowerCaseUserName(const std::string& user);
// The check of the account fields (here and on the wizard's login page): a box and the focus on
// the first empty field; true when both are filled.
bool CheckAccountFields(wxWindow* parent, wxTextCtrl* user, wxTextCtrl* password);
// The box for wrong credentials (results 3 and 4) or the referral conflict (-18); false, nothing
// shown, for any other result.
bool ShowLoginRefusal(wxWindow* parent, int32_t result);

}  // namespace zarn
