// ConfigWizard: the first set-up: account login, the encryption decision, the recommended backup
// sets, the schedule and how to start. It runs modally while the hidden splash's loader works;
// the loader's progress and the login results reach it through the program. Finish saves what
// the pages gathered; Expert Mode hands over to the splash. GUI thread only.
#pragma once

#include <map>

#include <wx/wizard.h>

#include "brivane_configuration/login_result.h"
#include "brivane_configuration/wizard_model.h"
#include "gui/background_tasks.h"

namespace zarn {

class ConfigProgram;
class ConfigurationStore;
class EncryptionChoicePage;
class FinishPage;
class PersonalKeyPage;
class ScanningPage;
class SelectionSync;
class WizardLoginPage;
class WizardSchedulePage;
class WizardSetsPage;

class ConfigWizard : public wxWizard {
 public:
  ConfigWizard(wxWindow* parent, wxWindowID id, ConfigProgram& program);

  // Runs modally from the login page, then Finish: true for Expert Mode (the splash goes on),
  // false when the program is to end.
  bool Run();
  // What follows a finished wizard: the start-now command, or Expert Mode's hand-over to the
  // splash. Run's result.
  bool Conclude();
  // Saves everything when Finish is pressed: the encryption choice and key at once, the
  // configuration and the selection on a worker; the wizard ends only once both were saved. A
  // failed save is shown, "options.configured" stays unset and the wizard stays open.
  void Finish();
  bool finishing() const { return finishing_; }

  wxWizardPage* Page(WizardPageId id) const;
  WizardPageId NextOf(WizardPageId id) const;
  WizardPageId PrevOf(WizardPageId id) const;

  // Null while the loader has not made them.
  ConfigurationStore* store() const;
  SelectionSync* sync() const;
  ConfigProgram& program() const { return program_; }

  void OnSplashProgress(int code);
  void OnLoginResult(const LoginResult& result);

  bool config_loaded() const { return config_loaded_; }
  bool sets_populated() const { return sets_populated_; }
  bool expert_mode() const { return expert_mode_; }

  WizardLoginPage* login_page() const { return login_; }
  EncryptionChoicePage* choice_page() const { return choice_; }
  PersonalKeyPage* key_page() const { return key_; }
  ScanningPage* scanning_page() const { return scanning_; }
  WizardSetsPage* sets_page() const { return sets_; }
  WizardSchedulePage* schedule_page() const { return schedule_; }
  FinishPage* finish_page() const { return finish_; }

 private:
  void OnPageChanged(wxWizardEvent& event);
  void OnPageChanging(wxWizardEvent& event);
  bool SaveEncryption();
  void EnableButtons(bool enable);
  void ContinueInExpertMode();
  WizardRoute Route() const;

  ConfigProgram& program_;
  WizardLoginPage* login_ = nullptr;
  EncryptionChoicePage* choice_ = nullptr;
  PersonalKeyPage* key_ = nullptr;
  WizardSchedulePage* schedule_ = nullptr;
  ScanningPage* scanning_ = nullptr;
  WizardSetsPage* sets_ = nullptr;
  FinishPage* finish_ = nullptr;
  bool config_loaded_ = false;
  bool sets_populated_ = false;
  bool expert_mode_ = false;
  bool finishing_ = false;
  BackgroundTasks tasks_;
};

}  // namespace zarn
