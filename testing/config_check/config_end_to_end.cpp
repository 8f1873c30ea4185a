// The configuration program inside this test against the real engine, filter daemon and
// reference server that run_desktop_check.sh set up in a temporary root. A first start runs the
// wizard as a user would (a wrong then the right password, a personal key, two of three sets, a
// weekly schedule, "start now"), the engine backs up exactly the chosen sets and a restore from
// the server rebuilds them with the personal key; a second start
// logs in by itself through the splash to the main window; a second instance of the real
// program raises this one's windows and ends.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <wx/choice.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

#include <fstream>
#include <set>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/config_program.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/encryption_pages.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/progress_pages.h"
#include "brivane_configuration/wizard_login_page.h"
#include "check_environment.h"
#include "core/configuration_store.h"
#include "core/data_keys.h"
#include "core/install_paths.h"
#include "core/parameters.h"
#include "engine_session.h"
#include "gui/testing/modal_hook.h"
#include "gui/testing/gui_test.h"
#include "platform/single_instance.h"
#include "program_process.h"
#include "shown_wizard.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

void Press(wxWindow* parent, int id) {
  wxWindow* button = parent->FindWindow(id);
  ASSERT_TRUE(button && button->IsEnabled());
  wxCommandEvent click(wxEVT_BUTTON, id);
  click.SetEventObject(button);
  button->ProcessWindowEvent(click);
  FlushEvents();
}

class ConfigEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CheckEnv("ZARN_ROOT");
    ASSERT_FALSE(root_.empty());
    password_ = AccountOfCheck().password;
    sample_ = CheckHome() + "/sample";
    ASSERT_TRUE(demo::WriteTree(sample_, {{"alpha/notes.txt", "Call the plumber.\n"},
                                          {"alpha/deep/report.txt", demo::PseudoRandom(20000, 7)},
                                          {"beta/photo.raw", demo::PseudoRandom(30000, 8)},
                                          {"gamma/skip.txt", "not chosen\n"}}));
    sample_win_ = demo::WindowsForm(sample_);
    ASSERT_TRUE(demo::WriteBackupSets(demo::SetsOfFolders(sample_win_, {"alpha", "beta", "gamma"})));
  }
  void TearDown() override {
    program_.reset();
    FlushEvents();
    wxWindowList windows = wxTopLevelWindows;
    for (wxWindow* w : windows) w->Destroy();
    FlushEvents();
  }
  void RunWizard();
  void SecondStart();
  void SecondInstance();

  std::string root_, password_, sample_, sample_win_;
  std::unique_ptr<ConfigProgram> program_;
};

void ConfigEndToEnd::RunWizard() {
  program_ = std::make_unique<ConfigProgram>();
  ConfigWizard* wizard = ShowWizard(*program_);

  // A wrong password, then the right one; the engine asks the reference server each time.
  WizardLoginPage* login = wizard->login_page();
  login->user_field()->SetValue("Check");
  login->password_field()->SetValue("not the password");
  std::string title;
  wxTEST_DIALOG(
      {
        Press(wizard, wxID_FORWARD);
        WaitFor([&] { return !login->logging_in(); }, 60000);
      },
      ExpectDialog<wxMessageDialog>(wxID_OK, &title));
  ASSERT_EQ(title, "Login failed");
  login->password_field()->SetValue(password_);
  Press(wizard, wxID_FORWARD);
  ASSERT_TRUE(WaitFor([&] { return wizard->GetCurrentPage() == wizard->choice_page(); }, 60000));
  EXPECT_EQ(GetCacheQuota(), 1048576LL * 1024);

  // A personal key, typed and confirmed.
  wizard->choice_page()->personal()->SetValue(true);
  Press(wizard, wxID_FORWARD);
  ASSERT_EQ(wizard->GetCurrentPage(), wizard->key_page());
  wizard->key_page()->key_field()->SetValue("correct horse battery staple");
  wxTEST_DIALOG(Press(wizard, wxID_FORWARD), wxExpectModal<wxMessageDialog>(wxID_YES));
  ASSERT_TRUE(WaitFor([&] {
    if (wizard->GetCurrentPage() == wizard->scanning_page() && wizard->FindWindow(wxID_FORWARD)->IsEnabled())
      Press(wizard, wxID_FORWARD);
    return wizard->GetCurrentPage() == wizard->sets_page();
  }, 60000));

  // Every set with files comes chosen: take "gamma" out.
  BackupSetListCtrl* sets = wizard->sets_page()->set_list();
  ASSERT_NE(sets, nullptr);
  ASSERT_EQ(sets->GetItemCount(), 3);
  for (long row = 0; row < sets->GetItemCount(); ++row) {
    EXPECT_TRUE(sets->RowSelected(row)) << sets->RowText(row, 0);
    if (sets->RowText(row, 0) == "gamma") sets->ToggleRow(row);
  }
  Press(wizard, wxID_FORWARD);
  WizardSchedulePage* schedule = wizard->schedule_page();
  ASSERT_EQ(wizard->GetCurrentPage(), schedule);
  schedule->weekly()->SetValue(true);
  schedule->weekday()->SetSelection(4);
  Press(wizard, wxID_FORWARD);
  ASSERT_EQ(wizard->GetCurrentPage(), wizard->finish_page());
  wizard->finish_page()->start_now()->SetValue(true);

  demo::StatusReader status;
  ASSERT_TRUE(status.Connect(demo::Clock::now() + std::chrono::seconds(30)));
  Press(wizard, wxID_FORWARD);  // Finish
  ASSERT_TRUE(WaitFor([&] { return IsConfigured(); }, 60000));
  EXPECT_FALSE(wizard->Conclude());  // writes "start backup"
  program_->ForgetWizard();
  EXPECT_EQ(GetEncryptionType(), 1);
  EXPECT_EQ(GetScheduledInterval(), 7);
  EXPECT_FALSE(GetSchedulingAutomatic());

  const demo::RunReport run = demo::FollowBackup(status, 120);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.result, 0);
  std::set<std::string> stored;
  for (const auto& [path, version] : demo::LatestVersions(sample_win_)) stored.insert(path);
  EXPECT_EQ(stored, (std::set<std::string>{"alpha\\notes.txt", "alpha\\deep\\report.txt", "beta\\photo.raw"}));

  // The server's store rebuilds the chosen files, deciphered with the personal key.
  const std::string target = root_ + "/home/check/restored";
  fs::create_directories(target);
  const auto queued = demo::Clock::now();
  const int64_t restore_id = demo::QueueRestore(demo::LatestVersions(sample_win_), demo::WindowsForm(target));
  ASSERT_NE(restore_id, 0);
  const demo::RestoreOutcome restore = demo::WaitForRestore(status, restore_id, 120, queued);
  ASSERT_TRUE(restore.ended);
  EXPECT_EQ(restore.result, 0);
  for (const char* relative : {"alpha/notes.txt", "alpha/deep/report.txt", "beta/photo.raw"}) {
    demo::Bytes original, rebuilt;
    ASSERT_TRUE(demo::ReadFile(fs::path(sample_) / relative, &original));
    EXPECT_TRUE(demo::ReadFile(fs::path(target) / relative, &rebuilt)) << relative;
    EXPECT_TRUE(rebuilt == original) << relative;
  }
  EXPECT_FALSE(fs::exists(fs::path(target) / "gamma"));
  // The wizard goes first: its page timers ask the program until the wizard is gone.
  program_->ForgetWizard();
  wizard->Destroy();
  FlushEvents();
  program_.reset();
}

void ConfigEndToEnd::SecondStart() {
  program_ = std::make_unique<ConfigProgram>();
  ASSERT_TRUE(program_->Start());  // configured: the splash
  ASSERT_TRUE(WaitFor([&] { return program_->main_frame_opened(); }, 60000));
  ASSERT_NE(program_->main_frame(), nullptr);
  EXPECT_TRUE(program_->main_frame()->IsShown());
}

void ConfigEndToEnd::SecondInstance() {
  // This process stands for the first instance: it holds the instance lock.
  std::unique_ptr<platform::SingleInstanceLock> lock = platform::SingleInstanceLock::Acquire(kConfigAppName);
  ASSERT_TRUE(lock);
  MainFrame* frame = program_->main_frame();
  frame->Hide();
  ProgramProcess second(BuiltProgram("windows_progs/brivane_configuration/zarnconf"));
  int second_status = -1;
  // A second instance that stayed is a failure, never a hang: it is ended when the check ends.
  ASSERT_TRUE(second.WaitForExit(60000, &second_status)) << "the second instance did not end";
  EXPECT_TRUE(WIFEXITED(second_status));
  EXPECT_TRUE(frame->IsShown());
  std::ifstream log(root_ + "/var/lib/zarn/data/zarn.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Error: Zarn Configuration is already running."), std::string::npos);
}

TEST_F(ConfigEndToEnd, FirstStartSecondStartAndASecondInstance) {
  RunWizard();
  if (HasFatalFailure()) return;
  SecondStart();
  if (HasFatalFailure()) return;
  SecondInstance();
}

}  // namespace
}  // namespace zarn::testing
