// WizardLoginPage: the wizard's first page. It sends the account to the engine, waits for the
// answer, stores the account and the quota, and decides what the encryption pages must ask
// (D: a decision is needed; K: the personal key must be entered again). The wizard moves on by
// itself after a successful login. GUI thread only.
#pragma once

#include <string>

#include "brivane_configuration/login_result.h"
#include "brivane_configuration/wizard_page.h"

class wxCheckBox;
class wxStaticText;
class wxTextCtrl;

namespace zarn {

class BusySpinner;
class wxHyperLink;

class WizardLoginPage : public WizardPage {
 public:
  static constexpr int kRememberId = 101;

  explicit WizardLoginPage(ConfigWizard* wizard);

  // True only when logged in; otherwise checks the fields and sends the login.
  bool Validate() override;
  void OnLoginResult(const LoginResult& result);

  bool decision_needed() const { return decision_needed_; }
  bool key_reentry() const { return key_reentry_; }
  bool logged_in() const { return logged_in_; }
  bool logging_in() const { return request_ != 0; }

  wxTextCtrl* user_field() const { return user_; }
  wxTextCtrl* password_field() const { return password_; }
  wxCheckBox* remember() const { return remember_; }
  wxStaticText* status() const { return status_; }
  BusySpinner* spinner() const { return spinner_; }

 private:
  void SetBusy(bool busy);

  wxTextCtrl* user_ = nullptr;
  wxTextCtrl* password_ = nullptr;
  wxCheckBox* remember_ = nullptr;
  BusySpinner* spinner_ = nullptr;
  wxStaticText* status_ = nullptr;
  wxHyperLink* sign_up_ = nullptr;
  bool decision_needed_ = true;
  bool key_reentry_ = false;
  bool logged_in_ = false;
  // The request in flight (0: none).
  uint64_t request_ = 0;
};

}  // namespace zarn
