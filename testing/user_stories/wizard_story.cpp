// A member of group zarn starts the configuration program for the first time and goes through the
// set-up wizard with the mouse and the keyboard alone: the account's name and password, the
// built-in key, the recommended sets less one, a daily backup, "start my initial backup right
// now", Finish. The engine's first backup reaches the reference server with exactly the chosen
// sets. run_desktop_check.sh runs it against the real programs with an account whose encryption
// is not decided yet.
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <set>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/config_program.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/encryption_pages.h"
#include "brivane_configuration/progress_pages.h"
#include "brivane_configuration/wizard_login_page.h"
#include "check_environment.h"
#include "core/parameters.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "user_input.h"
#include "window_search.h"

namespace zarn::testing {
namespace {

class WizardStory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getuid(), 0u) << "the wizard is used by a member of group zarn, not by root";
    // The member's own folders; no set is stored yet, so the program offers its default sets,
    // those of the folders that hold files.
    home_ = demo::WindowsForm(CheckHome());
    ASSERT_TRUE(demo::WriteTree(CheckHome(), {{"Documents/letter.txt", "Dear Sir or Madam,\n"},
                                              {"Documents/taxes/2024.txt", demo::PseudoRandom(30000, 1)},
                                              {"Pictures/beach.jpg", demo::PseudoRandom(50000, 2)},
                                              {"Videos/holiday.mp4", demo::PseudoRandom(80000, 3)}}));
  }

  // The wizard's Next (or Finish) button, once it takes a click.
  static void ClickNext(ConfigWizard* wizard) {
    wxWindow* next = wizard->FindWindow(wxID_FORWARD);
    ASSERT_TRUE(WaitFor([&] { return next->IsEnabled(); }, 60000));
    ClickOn(next);
  }
  static bool At(ConfigWizard* wizard, wxWizardPage* page, int timeout_ms = 60000) {
    return WaitFor([&] { return wizard->GetCurrentPage() == page; }, timeout_ms);
  }
  void Drive(ConfigWizard* wizard);

  std::string home_;
  demo::StatusReader status_;
};

void WizardStory::Drive(ConfigWizard* wizard) {
  wizard->Show();
  FlushEvents();
  const CheckAccount account = AccountOfCheck();
  WizardLoginPage* login = wizard->login_page();
  // The name field has the focus; Tab leads to the password's.
  ASSERT_TRUE(login->user_field()->IsEnabled());
  TypeText(account.user);
  PressKey(WXK_TAB);
  TypeText(account.password);
  ASSERT_EQ(Utf8(login->user_field()->GetValue()), account.user);
  ASSERT_EQ(Utf8(login->password_field()->GetValue()), account.password);
  ClickNext(wizard);
  // The account leaves the encryption open: the user keeps the built-in key.
  ASSERT_TRUE(At(wizard, wizard->choice_page())) << "the login did not lead to the encryption choice";
  ClickOn(wizard->choice_page()->built_in());
  ASSERT_TRUE(wizard->choice_page()->built_in()->GetValue());
  ClickNext(wizard);
  ASSERT_TRUE(WaitFor([&] {
    if (wizard->GetCurrentPage() == wizard->scanning_page() && wizard->FindWindow(wxID_FORWARD)->IsEnabled())
      ClickOn(wizard->FindWindow(wxID_FORWARD));
    return wizard->GetCurrentPage() == wizard->sets_page();
  }, 60000));

  // Every set with files comes chosen; the user takes the videos out with a click on their box.
  BackupSetListCtrl* sets = wizard->sets_page()->set_list();
  ASSERT_EQ(sets->GetItemCount(), 3);
  long videos = -1;
  for (long row = 0; row < sets->GetItemCount(); ++row) {
    EXPECT_TRUE(sets->RowSelected(row)) << sets->RowText(row, 0);
    if (sets->RowText(row, 0) == "Videos") videos = row;
  }
  ClickListRow(sets, videos, wxLIST_RECT_ICON, 4);
  ASSERT_TRUE(WaitFor([&] { return !sets->RowSelected(videos); }));
  ClickNext(wizard);

  WizardSchedulePage* schedule = wizard->schedule_page();
  ASSERT_TRUE(At(wizard, schedule));
  ClickOn(schedule->daily());
  ASSERT_TRUE(schedule->daily()->GetValue());
  ClickNext(wizard);
  ASSERT_TRUE(At(wizard, wizard->finish_page()));
  ClickOn(wizard->finish_page()->start_now());
  ASSERT_TRUE(wizard->finish_page()->start_now()->GetValue());
  ASSERT_TRUE(status_.Connect(demo::Clock::now() + std::chrono::seconds(30)));
  ClickNext(wizard);  // Finish
}

TEST_F(WizardStory, TheWizardToAFirstBackup) {
  ConfigProgram program;
  bool expert_mode = true;
  wxTEST_DIALOG(expert_mode = program.Start(), DriveDialog<ConfigWizard>([&](ConfigWizard* wizard) {
                  Drive(wizard);
                  if (HasFatalFailure()) return static_cast<int>(wxID_CANCEL);
                  // Finish saves on a worker, then ends the wizard.
                  EXPECT_TRUE(WaitFor([&] { return !wizard->IsShown(); }, 60000)) << "the wizard stayed open";
                  return wizard->IsShown() ? static_cast<int>(wxID_CANCEL) : wizard->GetReturnCode();
                }));
  EXPECT_FALSE(expert_mode);
  program.Stop();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(IsConfigured());
  EXPECT_EQ(GetEncryptionType(), 0);
  EXPECT_EQ(GetScheduledInterval(), 1);
  EXPECT_FALSE(GetSchedulingAutomatic());

  // "Start now": the first backup runs and the server holds the chosen sets' files.
  const demo::RunReport run = demo::FollowBackup(status_, 120);
  demo::PrintRun("first backup", run);
  ASSERT_TRUE(run.ended) << "the first backup did not run to its end";
  EXPECT_EQ(run.result, 0);
  std::set<std::string> stored;
  for (const auto& [path, version] : demo::LatestVersions(home_)) stored.insert(path);
  EXPECT_EQ(stored, (std::set<std::string>{"Documents\\letter.txt", "Documents\\taxes\\2024.txt",
                                           "Pictures\\beach.jpg"}));
}

}  // namespace
}  // namespace zarn::testing
