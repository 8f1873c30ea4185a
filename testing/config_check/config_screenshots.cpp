// config_screenshots: opens the start-up splash, every page of the set-up wizard, the login
// dialog, the encryption dialog in both forms and the Backup Sets tab, and saves a picture of
// each with ImageMagick's import. It runs against the real engine in the sandbox that
// scripts/screenshots.sh sets up, so the login and the quota are real; the sets are the default
// configuration of a first start for a demo user's folders.
//
//   config_screenshots OUTPUT_FOLDER      (the account's password is the first line of stdin)
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/testing.h>
#include <wx/textctrl.h>

#include <cstdlib>
#include <memory>

#include "brivane_configuration/config_program.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/encryption_pages.h"
#include "brivane_configuration/encryption_pref_dialog.h"
#include "brivane_configuration/login_dialog.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/progress_pages.h"
#include "brivane_configuration/splash_frame.h"
#include "brivane_configuration/startup_loader.h"
#include "brivane_configuration/time_of_day_ctrl.h"
#include "brivane_configuration/wizard_login_page.h"
#include "core/parameters.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/scripted_app.h"
#include "gui/testing/window_capture.h"
#include "gui/wx_support.h"
#include "platform/user_profiles.h"
#include "shown_wizard.h"

namespace zarn {
namespace {

using testing::FlushEvents;
using testing::WaitFor;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class ScreenshotApp : public testing::ScriptedApp {
 protected:
  bool Capture(wxTopLevelWindow* window, const std::string& name) {
    return testing::CaptureWindow(window, arguments().at(0), name);
  }
  bool Next(ConfigWizard* wizard) {
    wxWindow* button = wizard->FindWindow(wxID_FORWARD);
    if (!button || !button->IsEnabled()) return false;
    wxCommandEvent click(wxEVT_BUTTON, wxID_FORWARD);
    click.SetEventObject(button);
    button->ProcessWindowEvent(click);
    FlushEvents();
    return true;
  }
  bool At(ConfigWizard* wizard, wxWizardPage* page) {
    return WaitFor([&] { return wizard->GetCurrentPage() == page; }, 60000);
  }

  bool Script() override {
    if (arguments().empty()) return false;
    // A first start for the demo user: the default configuration offers the sets of her
    // folders, and the sets page chooses those that hold files (the videos folder is empty).
    const std::string home = Env("ZARN_ROOT") + "/home/demo";
    if (!demo::WriteSampleHome(home)) return false;
    profiles_ = std::make_unique<platform::FakeUserProfiles>(
        std::vector<platform::UserProfile>{platform::UserProfile{"demo", 1000, home}});
    use_profiles_ = std::make_unique<platform::ScopedUserProfilesOverride>(*profiles_);
    program_ = std::make_unique<ConfigProgram>();
    ConfigWizard* wizard = testing::ShowWizard(*program_);
    bool ok = Capture(wizard, "wizard_login");
    wizard->ShowPage(wizard->scanning_page(), true);
    ok = Capture(wizard, "wizard_scanning") && ok;
    wizard->ShowPage(wizard->login_page(), false);

    WizardLoginPage* login = wizard->login_page();
    login->user_field()->SetValue(Wx(Env("ZARN_SHOTS_USER")));
    login->password_field()->SetValue(Wx(secret()));
    ok = Next(wizard) && At(wizard, wizard->choice_page()) && ok;
    ok = Capture(wizard, "wizard_encryption_choice") && ok;
    wizard->choice_page()->personal()->SetValue(true);
    ok = Next(wizard) && At(wizard, wizard->key_page()) && ok;
    wizard->key_page()->key_field()->SetValue("The quick brown fox\njumps over the lazy dog");
    ok = Capture(wizard, "wizard_personal_key") && ok;
    wxTEST_DIALOG(Next(wizard), wxExpectModal<wxMessageDialog>(wxID_YES));
    WaitFor([&] {
      if (wizard->GetCurrentPage() == wizard->scanning_page()) Next(wizard);
      return wizard->GetCurrentPage() == wizard->sets_page();
    }, 60000);
    ok = At(wizard, wizard->sets_page()) && ok;
    WaitFor([&] { return program_->loader().sync() && program_->loader().sync()->IsIdle(); }, 30000);
    wizard->sets_page()->Tick();
    ok = Capture(wizard, "wizard_backup_sets") && ok;
    ok = Next(wizard) && At(wizard, wizard->schedule_page()) && ok;
    wizard->schedule_page()->weekly()->SetValue(true);
    wizard->schedule_page()->weekday()->Enable();
    wizard->schedule_page()->weekly_time()->Enable();
    ok = Capture(wizard, "wizard_schedule") && ok;
    ok = Next(wizard) && At(wizard, wizard->finish_page()) && ok;
    wizard->finish_page()->expert()->SetValue(true);
    ok = Capture(wizard, "wizard_finish") && ok;

    ok = testing::CaptureDialog(new LoginDialog(nullptr, wxID_ANY), arguments().at(0), "login_dialog") && ok;
    ok = testing::CaptureDialog(new EncryptionPrefDialog(nullptr, wxID_ANY, false), arguments().at(0),
                                "encryption_dialog") && ok;
    EncryptionPrefDialog* reenter = nullptr;
    wxTEST_DIALOG(reenter = new EncryptionPrefDialog(nullptr, wxID_ANY, true),
                  wxExpectModal<wxMessageDialog>(wxID_OK));
    ok = testing::CaptureDialog(reenter, arguments().at(0), "encryption_dialog_reenter") && ok;

    // Finish in Expert Mode: the splash takes over and opens the main window.
    Next(wizard);
    ok = WaitFor([] { return IsConfigured(); }, 60000) && ok;
    SplashFrame* splash = program_->splash();
    if (splash) {
      splash->Show();
      splash->OnProgress(0);
      splash->OnProgress(1);
      splash->OnProgress(2);
      splash->OnProgress(4);
      ok = Capture(splash, "splash") && ok;
    }
    ok = wizard->Conclude() && ok;
    wizard->Destroy();
    ok = WaitFor([&] { return program_->main_frame_opened(); }, 60000) && ok;
    if (MainFrame* frame = program_->main_frame()) ok = Capture(frame, "main_backup_sets") && ok;

    program_->Stop();
    program_.reset();
    FlushEvents();
    return ok;
  }

  std::unique_ptr<ConfigProgram> program_;
  std::unique_ptr<platform::FakeUserProfiles> profiles_;
  std::unique_ptr<platform::ScopedUserProfilesOverride> use_profiles_;
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ScreenshotApp);
