/*
 * Drives the first set-up as a wxWizard whose page order comes from a WizardRoute snapshot passed
 * to NextWizardPage and PrevWizardPage. A forward step from the finish page is vetoed and replaced
 * by Finish, which saves the encryption at once and the selection on a worker before ending the
 * modal run. Run then calls Conclude, which sends the start command and ends the program, or
 * replays the wizard's state into the splash for Expert Mode.
 */
#include "brivane_configuration/config_wizard.h"

#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>

#include "brivane_configuration/config_program.h"
#include "brivane_configuration/encryption_pages.h"
#include "brivane_configuration/progress_pages.h"
#include "brivane_configuration/splash_frame.h"
#include "brivane_configuration/startup_loader.h"
#include "brivane_configuration/wizard_login_page.h"
#include "core/log.h"
#include "core/parameters.h"
#include "core/pipe_io.h"
#include "gui/art.h"
#include "gui/wx_support.h"

namespace zarn {

ConfigWizard::ConfigWizard(wxWindow* parent, wxWindowID id, ConfigProgram& program)
    : wxWizard(parent, id, WxTr("Zarn Remote Backup Configuration Wizard"),
               Art(ArtId::kLogo, wxSize(64, 64)).GetBitmap(wxSize(64, 64)), wxDefaultPosition,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxRESIZE_BORDER),
      program_(program) {
  SetIcons(ArtIconBundle(ArtId::kAppIcon));
  login_ = new WizardLoginPage(this);
  choice_ = new EncryptionChoicePage(this);
  key_ = new PersonalKeyPage(this);
  schedule_ = new WizardSchedulePage(this);
  scanning_ = new ScanningPage(this);
  sets_ = new WizardSetsPage(this);
  finish_ = new FinishPage(this);
  // Every page is added to the page-area sizer so the wizard is sized to fit the largest of them.
  for (wxWizardPage* page : std::initializer_list<wxWizardPage*>{login_, key_, choice_, sets_, schedule_, finish_, scanning_})
    GetPageAreaSizer()->Add(page);
  Bind(wxEVT_WIZARD_PAGE_CHANGED, &ConfigWizard::OnPageChanged, this);
  Bind(wxEVT_WIZARD_PAGE_CHANGING, &ConfigWizard::OnPageChanging, this);
}

ConfigurationStore* ConfigWizard::store() const { return program_.loader().store(); }
SelectionSync* ConfigWizard::sync() const { return program_.loader().sync(); }

WizardRoute ConfigWizard::Route() const {
  WizardRoute r;
  r.decision_needed = login_->decision_needed();
  r.key_reentry = login_->key_reentry();
  r.personal_key = choice_->IsPersonalKey();
  r.config_loaded = config_loaded_;
  r.sets_populated = sets_populated_;
  return r;
}

wxWizardPage* ConfigWizard::Page(WizardPageId id) const {
  switch (id) {
    case WizardPageId::kLogin: return login_;
    case WizardPageId::kEncryptionChoice: return choice_;
    case WizardPageId::kPersonalKey: return key_;
    case WizardPageId::kScanning: return scanning_;
    case WizardPageId::kSets: return sets_;
    case WizardPageId::kSchedule: return schedule_;
    case WizardPageId::kFinish: return finish_;
    default: return nullptr;
  }
}

WizardPageId ConfigWizard::NextOf(WizardPageId id) const { return NextWizardPage(id, Route()); }
WizardPageId ConfigWizard::PrevOf(WizardPageId id) const { return PrevWizardPage(id, Route()); }

void ConfigWizard::OnSplashProgress(int code) {
  // Codes 0 and 1 clear and set config_loaded_, 2 and 3 clear and set sets_populated_; every code,
  // these and others, also goes to the scanning page.
  if (code == 0) config_loaded_ = false;
  if (code == 1) config_loaded_ = true;
  if (code == 2) sets_populated_ = false;
  if (code == 3) sets_populated_ = true;
  scanning_->OnProgress(code);
}

void ConfigWizard::OnLoginResult(const LoginResult& result) {
  // A result that arrives while another page is shown is dropped.
  if (GetCurrentPage() == login_) login_->OnLoginResult(result);
}

void ConfigWizard::OnPageChanged(wxWizardEvent& event) {
  event.Skip();
  // A page that came after a disabled Next (logging in, scanning) starts with Next working;
  // the scanning and sets pages then apply their own rule.
  if (wxWindow* next = FindWindow(wxID_FORWARD)) next->Enable();
  wxWizardPage* page = GetCurrentPage();
  if (page == scanning_) scanning_->UpdateNext();
  else if (page == sets_) sets_->OnShown();
  else if (page == finish_) finish_->OnShown();
}

void ConfigWizard::OnPageChanging(wxWizardEvent& event) {
  // Only a forward step from the finish page is taken over; a step back from it still tells the
  // page it was left, and every other change goes on unchanged.
  if (event.GetPage() != finish_ || !event.GetDirection()) {
    if (event.GetPage() == finish_) finish_->OnLeft();
    event.Skip();
    return;
  }
  // Finish: the wizard ends once everything was saved (a veto must not be skipped to count).
  event.Veto();
  // finishing_ stays true while the worker saves, so pressing Finish again meanwhile starts no
  // second save.
  if (!finishing_) Finish();
}

void ConfigWizard::EnableButtons(bool enable) {
  for (int id : {wxID_BACKWARD, wxID_FORWARD, wxID_CANCEL})
    if (wxWindow* button = FindWindow(id)) button->Enable(enable);
}

bool ConfigWizard::SaveEncryption() {
  // The personal key counts when the route went through its page: chosen on the choice page,
  // or asked for again after the login.
  const bool personal_route = login_->key_reentry() || (choice_->decided() && choice_->IsPersonalKey());
  if (personal_route && key_->has_key()) {
    if (!key_->Store()) return false;
    return SetEncryptionType(1);
  }
  // Otherwise the choice page saves its own decision with no personal key accepted: a personal key
  // chosen but none entered writes nothing and returns true.
  return choice_->Save(false);
}

void ConfigWizard::Finish() {
  SelectionSync* selection = sync();
  // With no SelectionSync yet, Finish does nothing and the wizard stays open.
  if (!selection) return;
  if (!SaveEncryption()) {
    wxMessageBox(WxTr("Failed to save the encryption key"), WxTr("Error"), wxOK | wxICON_ERROR, this);
    return;
  }
  finishing_ = true;
  EnableButtons(false);
  finish_->OnLeft();
  tasks_.Run<bool>([selection] { return selection->SaveSelection(); },
                   [this](bool saved) {
                     finishing_ = false;
                     if (!saved) {
                       EnableButtons(true);
                       wxMessageBox(WxTr("Failed to save the configuration"), WxTr("Error"),
                                    wxOK | wxICON_ERROR, this);
                       return;
                     }
                     // Only after a successful save are the scan flags and "configured" set; a
                     // wizard not run modally is hidden with wxID_OK instead of ending a modal
                     // loop.
                     SetFsScanPending(true);
                     SetSetScanPending(true);
                     SetConfigured(true);
                     if (IsModal()) EndModal(wxID_OK);
                     else {
                       SetReturnCode(wxID_OK);
                       Hide();
                     }
                   });
}

// A cancelled wizard returns false without Conclude, so neither the start command nor Expert Mode
// follows.
bool ConfigWizard::Run() { return RunWizard(login_) && Conclude(); }

bool ConfigWizard::Conclude() {
  expert_mode_ = finish_->expert()->GetValue();
  if (!expert_mode_) {
    if (finish_->start_now()->GetValue())
      SendCommandMessage(std::make_unique<PipeMessage>(MSG_BACKUP_START));
    return false;
  }
  ContinueInExpertMode();
  return true;
}

void ConfigWizard::ContinueInExpertMode() {
  SetConfigured(true);
  program_.ForgetWizard();
  SplashFrame* splash = program_.splash();
  if (!splash) return;
  wxTheApp->SetTopWindow(splash);
  splash->Show();
  // Replays to the splash the progress the wizard already consumed: 0, 2 and 4 always, then 1 and
  // 3 only if they were reached, so the splash ends in the same state.
  splash->OnProgress(0);
  splash->OnProgress(2);
  splash->OnProgress(4);
  if (config_loaded_) splash->OnProgress(1);
  if (sets_populated_) splash->OnProgress(3);
  if (!login_->logged_in()) {
    LoginResult r;
    r.result = kResultAutoLoginNotSet;
    r.source = LoginResult::Source::kProgram;
    splash->OnLoginResult(r);
    return;
  }
  // No encryption decision is still open when none was needed, the built-in key was chosen, or a
  // personal key was entered.
  const bool decided = !login_->decision_needed() || (choice_->decided() && !choice_->IsPersonalKey()) ||
                       key_->has_key();
  if (decided) {
    splash->OnProgress(5);
    return;
  }
  // Otherwise the splash gets a program-made success result; quota and used are divided by 1024
  // except a quota of -1, which stays -1: a quota of 2097152 becomes 2048.
  SetEncryptionType(2);
  const std::string user = GetAccountUserName();
  const std::string password = GetAccountPassword();
  LoginResult r;
  r.result = 0;
  const int64_t quota = GetCacheQuota();
  r.quota = quota == -1 ? -1 : quota / 1024;
  r.used = GetCacheQuotaUsed() / 1024;
  r.encryption_type = login_->key_reentry() ? 1 : 2;
  r.source = LoginResult::Source::kProgram;
  splash->OnLoginResult(r);
  // The user name and password read before the splash handled the result are written back after
  // it, so the account settings stay as they were.
  SetAccountUserName(user);
  SetAccountPassword(password);
}

}  // namespace zarn
