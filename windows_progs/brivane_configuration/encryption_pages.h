// The wizard's encryption pages: the choice between the service's built-in key and a personal
// key (EncryptionChoicePage), and the personal key itself, typed or imported and folded
// (PersonalKeyPage). What they gathered is stored only by the wizard's Finish. GUI thread only.
#pragma once

#include <string>

#include "brivane_configuration/personal_key_prompts.h"
#include "brivane_configuration/wizard_page.h"

class wxRadioButton;
class wxTextCtrl;

namespace zarn {

class EncryptionChoicePage : public WizardPage {
 public:
  explicit EncryptionChoicePage(ConfigWizard* wizard);

  bool IsPersonalKey() const;
  // Stores the decision: 0 for the built-in key; 1 for a personal key the key page holds; else
  // nothing. Nothing when the page was never left forward. False when storing failed.
  bool Save(bool personal_key_accepted);

  bool decided() const { return decided_; }
  wxRadioButton* built_in() const { return built_in_; }
  wxRadioButton* personal() const { return personal_; }

 private:
  bool decided_ = false;
  wxRadioButton* built_in_ = nullptr;
  wxRadioButton* personal_ = nullptr;
};

class PersonalKeyPage : public WizardPage {
 public:
  static constexpr int kEnterKeyId = 100;
  static constexpr int kImportKeyId = 101;
  static constexpr int kBrowseId = 102;

  explicit PersonalKeyPage(ConfigWizard* wizard);
  ~PersonalKeyPage() override;

  // Writes the key file when a key was accepted; true when there was none or it was written.
  bool Store();
  bool has_key() const { return !key_.empty(); }
  bool confirmed() const { return confirmed_; }

  wxRadioButton* enter_key() const { return entry_.enter; }
  wxRadioButton* import_key() const { return entry_.import; }
  wxTextCtrl* key_field() const { return entry_.key; }
  wxTextCtrl* path_field() const { return entry_.path; }

 private:
  void OnChanging(wxWizardEvent& event);

  std::u16string key_;  // folded, at most 56 units
  bool confirmed_ = false;
  KeyEntryControls entry_;
};

}  // namespace zarn
