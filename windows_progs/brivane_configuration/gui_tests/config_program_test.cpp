#include "gui/testing/modal_hook.h"

#include <filesystem>
#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <wx/msgdlg.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>
#include <wx/utils.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/config_wizard.h"
#include "brivane_configuration/encryption_pages.h"
#include "brivane_configuration/encryption_pref_dialog.h"
#include "brivane_configuration/login_dialog.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/personal_key_prompts.h"
#include "brivane_configuration/progress_pages.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "brivane_configuration/splash_frame.h"
#include "brivane_configuration/startup_loader.h"
#include "brivane_configuration/wizard_login_page.h"
#include "config_fixture.h"
#include "core/configuration_store.h"
#include "core/file_state_db.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "core/param_names.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "gui/busy_spinner.h"
#include "gui/error_dialog.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "platform/registry.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

#include <wx/choice.h>
#include <wx/stattext.h>

namespace zarn::testing {
namespace {

// The encryption dialog as it opens: whether the personal key is the choice, ready to type.
class ExpectEncryptionDialog : public wxExpectModalBase<EncryptionPrefDialog, ExpectEncryptionDialog> {
 public:
  ExpectEncryptionDialog(int id, bool* personal) : id_(id), personal_(personal) {}

 protected:
  int OnInvoked(EncryptionPrefDialog* dialog) const override {
    *personal_ = dialog->personal()->GetValue() && dialog->key_field()->IsEnabled();
    return id_;
  }

 private:
  int id_;
  bool* personal_;
};

int CountMainFrames() {
  int n = 0;
  for (wxWindow* w : wxTopLevelWindows)
    if (dynamic_cast<MainFrame*>(w) && !w->IsBeingDeleted()) ++n;
  return n;
}

void StoreAccount(int32_t encryption_type) {
  SetConfigured(true);
  SetOptionAutoLogin(true);
  SetAccountUserName("alice@example.com");
  SetAccountPassword("Pass word");
  SetEncryptionType(encryption_type);
}

TEST_F(ConfigProgramTest, SplashLogsInWithTheStoredAccountAndOpensOneMainWindow) {
  StoreAccount(0);
  StartEngine();
  MakeProgram();
  ASSERT_TRUE(program_->Start());
  EXPECT_TRUE(program_->splash()->IsShown());
  std::optional<LoginPipeMessage> login = NextLogin();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user_name, "alice@example.com");
  EXPECT_EQ(login->password, "Pass word");
  Answer(0, 2048, 1024, 0);
  ASSERT_TRUE(WaitFor([&] { return program_->main_frame_opened(); }));
  EXPECT_EQ(GetCacheQuota(), 2048 * 1024);
  EXPECT_EQ(GetCacheQuotaUsed(), 1024 * 1024);
  EXPECT_TRUE(WaitFor([&] { return program_->splash() == nullptr; }));
  // A duplicate result and a late progress event open nothing more.
  LoginResult again;
  program_->DeliverLoginResult(again);
  program_->DeliverProgress(5);
  program_->DeliverProgress(3);
  FlushEvents();
  EXPECT_EQ(CountMainFrames(), 1);
}

TEST_F(ConfigProgramTest, SplashWithoutEngineGoesOnWithADecidedStoredAccount) {
  StoreAccount(0);
  MakeProgram();
  ASSERT_TRUE(program_->Start());
  ASSERT_TRUE(WaitFor([&] { return program_->main_frame_opened(); }));
  EXPECT_EQ(CountMainFrames(), 1);
}

TEST_F(ConfigProgramTest, SplashWithoutEngineAndUndecidedKeyShowsTheErrorThenTheLoginDialog) {
  StoreAccount(2);
  MakeProgram();
  std::string title;
  wxTEST_DIALOG(
      {
        ASSERT_TRUE(program_->Start());
        WaitFor([&] { return program_->splash() == nullptr; });
      },
      ExpectDialog<ErrorDialog>(wxID_OK), ExpectDialog<LoginDialog>(wxID_CANCEL, &title));
  EXPECT_EQ(title, "Zarn Login");
  EXPECT_FALSE(program_->main_frame_opened());
}

TEST_F(ConfigProgramTest, ServerPersonalKeyWithTheKeyFileMissingAsksForTheKeyOnThatChoice) {
  StoreAccount(1);
  {
    ScopedLogSuppressor quiet;
    ASSERT_TRUE(OpenStateDatabase());
  }
  ASSERT_TRUE(FileStateDb().SetState("C:\\a", FILE_STATE_TRACKED));
  StartEngine();
  MakeProgram();
  ASSERT_TRUE(program_->Start());
  ASSERT_TRUE(NextLogin());
  bool opened_on_personal = false;
  wxTEST_DIALOG(
      {
        Answer(0, 2048, 0, 1);
        WaitFor([&] { return program_->splash() == nullptr || program_->main_frame_opened(); });
      },
      wxExpectModal<wxMessageDialog>(wxID_OK),  // "Set Encryption Key"
      ExpectEncryptionDialog(wxID_CANCEL, &opened_on_personal));
  EXPECT_TRUE(opened_on_personal);
  EXPECT_FALSE(program_->main_frame_opened());
  // Refused, yet every file goes whole at the next backup (the reset ends before the program).
  program_->Stop();
  SqlDatabase db;
  db.Open(StateDatabasePath());
  EXPECT_EQ(db.QueryInt("SELECT COUNT(*) FROM file_states WHERE state=0"), 1);
}

TEST_F(ConfigProgramTest, ASecondStartRaisesTheFirstInstancesWindows) {
  MakeProgram();
  auto* splash = new wxFrame(nullptr, wxID_ANY, "Zarn Remote Backup");
  auto* login = new LoginDialog(nullptr, wxID_ANY);
  auto* other = new wxFrame(nullptr, wxID_ANY, "Some Other Window");
  program_->RegisterWindow(splash, kFrameWindowClass);
  program_->RegisterWindow(login, kDialogWindowClass);
  program_->RegisterWindow(other, kFrameWindowClass);
  std::atomic<bool> done{false};
  std::thread second([&] {
    RaiseFirstInstance();
    done = true;
  });
  const bool raised = WaitFor([&] { return done.load(); });
  second.join();
  ASSERT_TRUE(raised);
  EXPECT_TRUE(splash->IsShown());
  EXPECT_TRUE(login->IsShown());
  EXPECT_FALSE(other->IsShown());
}

class WizardTest : public ConfigProgramTest {
 protected:
  void OpenWizard() {
    MakeProgram();
    program_->StartWorkers();
    wizard_ = new ConfigWizard(nullptr, wxID_ANY, *program_);
    program_->AttachWizard(wizard_);
    wizard_->ShowPage(wizard_->login_page());
    wizard_->Show();
    FlushEvents();
  }
  void TearDown() override {
    if (program_) program_->ForgetWizard();
    // The wizard's set list draws the loader's sets: it goes before the loader does.
    if (wizard_) wizard_->Destroy();
    FlushEvents();
    ConfigProgramTest::TearDown();
  }
  wxWindow* Next() const { return wizard_->FindWindow(wxID_FORWARD); }
  ConfigWizard* wizard_ = nullptr;
};

TEST_F(WizardTest, WithoutEngineTheLoginPageSaysSoAndNextWorksAgain) {
  OpenWizard();
  WizardLoginPage* page = wizard_->login_page();
  page->user_field()->SetValue("bob");
  page->password_field()->SetValue("pw");
  // No spinner before a login starts, nor once it failed; it turns while one runs.
  EXPECT_FALSE(page->spinner()->IsShown());
  bool turned = false;
  wxTEST_DIALOG(
      {
        Press(wizard_, wxID_FORWARD);
        WaitFor([&] { return !page->logging_in(); });
      },
      WhileModal<ErrorDialog>([&] {
        turned = page->spinner()->IsShown() && page->spinner()->IsRunning();
        return wxID_OK;
      }));
  EXPECT_TRUE(turned);
  EXPECT_FALSE(page->spinner()->IsShown());
  EXPECT_TRUE(Next()->IsEnabled());
  EXPECT_TRUE(page->user_field()->IsEnabled());
  EXPECT_EQ(wizard_->GetCurrentPage(), page);
}

TEST_F(WizardTest, FirstSetUpWithAPersonalKeyAndAWeeklySchedule) {
  StartEngine();
  OpenWizard();
  WizardLoginPage* page = wizard_->login_page();
  page->user_field()->SetValue("Alice@Example.com");
  page->password_field()->SetValue("wrong");
  Press(wizard_, wxID_FORWARD);
  EXPECT_FALSE(Next()->IsEnabled());
  std::optional<LoginPipeMessage> login = NextLogin();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->user_name, "alice@example.com");
  std::string title;
  wxTEST_DIALOG(
      {
        Answer(3);
        WaitFor([&] { return !page->logging_in(); });
      },
      ExpectDialog<wxMessageDialog>(wxID_OK, &title));
  EXPECT_EQ(title, "Login failed");
  ASSERT_TRUE(Next()->IsEnabled());

  page->password_field()->SetValue("Right One");
  Press(wizard_, wxID_FORWARD);
  login = NextLogin();
  ASSERT_TRUE(login);
  EXPECT_EQ(login->password, "Right One");
  // A stale answer while this login is in flight changes nothing.
  LoginResult stale;
  stale.result = kResultAutoLoginNotSet;
  stale.source = LoginResult::Source::kProgram;
  program_->DeliverLoginResult(stale);
  EXPECT_TRUE(page->logging_in());
  Answer(0, -1, 0, 2);  // quota unknown, the account's key not decided yet
  ASSERT_TRUE(WaitFor([&] { return wizard_->GetCurrentPage() == wizard_->choice_page(); }));
  EXPECT_FALSE(wizard_->choice_page()->built_in()->GetValue());
  EXPECT_FALSE(wizard_->choice_page()->personal()->GetValue());
  EXPECT_EQ(GetAccountUserName(), "alice@example.com");
  EXPECT_EQ(GetAccountPassword(), "Right One");
  EXPECT_EQ(GetCacheQuota(), -1);
  EXPECT_TRUE(Next()->IsEnabled());

  wizard_->choice_page()->personal()->SetValue(true);
  ASSERT_TRUE(wizard_->choice_page()->IsPersonalKey());
  Press(wizard_, wxID_FORWARD);
  ASSERT_EQ(static_cast<WizardPage*>(wizard_->GetCurrentPage())->page_id(), WizardPageId::kPersonalKey);
  ASSERT_EQ(wizard_->GetCurrentPage(), wizard_->key_page());
  // An empty key is refused.
  wxTEST_DIALOG(Press(wizard_, wxID_FORWARD), wxExpectModal<wxMessageDialog>(wxID_YES),
                ExpectDialog<wxMessageDialog>(wxID_OK, &title));
  EXPECT_EQ(title, "Missing Key");
  EXPECT_EQ(wizard_->GetCurrentPage(), wizard_->key_page());
  wizard_->key_page()->key_field()->SetValue("my key\ntext");
  Press(wizard_, wxID_FORWARD);  // confirmed once already
  ASSERT_TRUE(WaitFor([&] {
    if (wizard_->GetCurrentPage() == wizard_->scanning_page() && Next()->IsEnabled())
      Press(wizard_, wxID_FORWARD);
    return wizard_->GetCurrentPage() == wizard_->sets_page();
  }));
  EXPECT_TRUE(Next()->IsEnabled());  // unknown quota never holds Next
  EXPECT_FALSE(wizard_->sets_page()->quota_text()->IsShown());

  Press(wizard_, wxID_FORWARD);
  WizardSchedulePage* schedule = wizard_->schedule_page();
  ASSERT_EQ(wizard_->GetCurrentPage(), schedule);
  // Nothing chosen yet on either page.
  for (wxRadioButton* r : {schedule->automatic(), schedule->daily(), schedule->weekly(),
                           wizard_->finish_page()->start_now(), wizard_->finish_page()->when_idle(),
                           wizard_->finish_page()->expert()})
    EXPECT_FALSE(r->GetValue());
  schedule->weekly()->SetValue(true);
  schedule->weekday()->SetSelection(3);
  Press(wizard_, wxID_FORWARD);
  ASSERT_EQ(wizard_->GetCurrentPage(), wizard_->finish_page());
  EXPECT_EQ(GetScheduledInterval(), 7);
  EXPECT_EQ(GetLastScheduledBackup(), WeekdayAnchor(3));
  EXPECT_FALSE(IsConfigured());

  wizard_->finish_page()->when_idle()->SetValue(true);
  Press(wizard_, wxID_FORWARD);
  ASSERT_TRUE(WaitFor([&] { return IsConfigured(); }));
  EXPECT_EQ(wizard_->GetReturnCode(), wxID_OK);
  EXPECT_EQ(GetEncryptionType(), 1);
  const std::string key_file = *platform::ToPosixPath(GetConfigFilePath(1));
  EXPECT_EQ(ReadFileOrDie(key_file), std::string("m\0y\0 \0k\0e\0y\0t\0e\0x\0t\0", 20));
  EXPECT_TRUE(std::filesystem::exists(*platform::ToPosixPath(GetConfigFilePath(0))));
}

TEST_F(WizardTest, ExpertModeWithTheKeyUndecidedHandsTheLoginToTheSplash) {
  StartEngine();
  OpenWizard();
  WizardLoginPage* page = wizard_->login_page();
  page->user_field()->SetValue("Dave");
  page->password_field()->SetValue("His Password");
  Press(wizard_, wxID_FORWARD);
  ASSERT_TRUE(NextLogin());
  Answer(0, 8192, 1024, 2);
  ASSERT_TRUE(WaitFor([&] { return wizard_->GetCurrentPage() == wizard_->choice_page(); }));
  // The personal key chosen but no key given (the key page skipped): the decision stays open.
  wizard_->choice_page()->personal()->SetValue(true);
  // The scanning page is skipped: the sets page lists the sets once the loader has them.
  ASSERT_TRUE(WaitFor([&] { return wizard_->sync() != nullptr; }));
  wizard_->ShowPage(wizard_->sets_page(), true);
  ASSERT_TRUE(WaitFor([&] { return wizard_->sets_page()->set_list() != nullptr; }));
  Press(wizard_, wxID_FORWARD);
  Press(wizard_, wxID_FORWARD);
  ASSERT_EQ(wizard_->GetCurrentPage(), wizard_->finish_page());
  wizard_->finish_page()->expert()->SetValue(true);
  Press(wizard_, wxID_FORWARD);
  ASSERT_TRUE(WaitFor([&] { return IsConfigured(); }));
  // The splash asks for the decision with the wizard's login, and the account stays stored.
  bool personal = true;
  wxTEST_DIALOG(EXPECT_TRUE(wizard_->Conclude()), ExpectEncryptionDialog(wxID_CANCEL, &personal));
  EXPECT_FALSE(personal);  // the first choice: the built-in key offered
  EXPECT_EQ(program_->LastAttempt().user, "dave");
  EXPECT_EQ(GetAccountUserName(), "dave");
  EXPECT_EQ(GetAccountPassword(), "His Password");
  EXPECT_EQ(GetCacheQuota(), 8192 * 1024);
  EXPECT_EQ(GetEncryptionType(), 2);
  EXPECT_FALSE(program_->main_frame_opened());
}

TEST_F(WizardTest, AFailedSaveIsShownAndLeavesTheProgramUnconfigured) {
  StartEngine();
  OpenWizard();
  WizardLoginPage* page = wizard_->login_page();
  page->user_field()->SetValue("carol");
  page->password_field()->SetValue("pw");
  Press(wizard_, wxID_FORWARD);
  ASSERT_TRUE(NextLogin());
  Answer(0, 4096, 0, 0);  // the built-in key: no encryption page
  ASSERT_TRUE(WaitFor([&] {
    if (wizard_->GetCurrentPage() == wizard_->scanning_page() && Next()->IsEnabled())
      Press(wizard_, wxID_FORWARD);
    return wizard_->GetCurrentPage() == wizard_->sets_page();
  }));
  Press(wizard_, wxID_FORWARD);
  Press(wizard_, wxID_FORWARD);
  ASSERT_EQ(wizard_->GetCurrentPage(), wizard_->finish_page());
  // The configuration folder is gone: a file stands where it was.
  const std::string config = install_.root().Under("var/lib/zarn/config");
  std::filesystem::remove_all(config);
  WriteFileOrDie(config, "not a folder");
  std::string title;
  wxTEST_DIALOG(
      {
        Press(wizard_, wxID_FORWARD);
        WaitFor([&] { return !wizard_->finishing(); });
      },
      ExpectDialog<wxMessageDialog>(wxID_OK, &title));
  EXPECT_EQ(title, "Error");
  EXPECT_FALSE(IsConfigured());
  EXPECT_TRUE(wizard_->IsShown());
  EXPECT_TRUE(Next()->IsEnabled());
}

// A first start: alice's documents (two files), pictures and music hold files, her videos
// folder is empty and her desktop is switched off (the home folder itself).
class WizardSetsTest : public WizardTest {
 protected:
  void SetUp() override {
    WizardTest::SetUp();
    WriteFileOrDie(home_ + "/Documents/notes.txt", std::string(3000, 'n'));
    WriteFileOrDie(home_ + "/Documents/plans/plan.txt", std::string(2000, 'p'));
    WriteFileOrDie(home_ + "/Pictures/cat.jpg", std::string(5000, 'c'));
    WriteFileOrDie(home_ + "/Music/song.ogg", std::string(4000, 's'));
    std::filesystem::create_directories(home_ + "/Videos");
    WriteFileOrDie(home_ + "/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME\"\n");
  }
  // Logs in with an account of that quota (KB) and goes on to the sets page.
  void ReachSets(int64_t quota_kb) {
    StartEngine();
    OpenWizard();
    wizard_->login_page()->user_field()->SetValue("alice");
    wizard_->login_page()->password_field()->SetValue("pw");
    Press(wizard_, wxID_FORWARD);
    ASSERT_TRUE(NextLogin());
    Answer(0, quota_kb, 0, 0);
    ASSERT_TRUE(WaitFor([&] {
      if (wizard_->GetCurrentPage() == wizard_->scanning_page() && Next()->IsEnabled())
        Press(wizard_, wxID_FORWARD);
      return wizard_->GetCurrentPage() == wizard_->sets_page();
    }));
    ASSERT_TRUE(WaitFor([&] { return wizard_->sync()->IsIdle(); }));
    wizard_->sets_page()->Tick();
  }
  std::string Win(const std::string& posix) const { return *platform::ToWindowsPath(posix); }

  std::string home_ = install_.root().Under("home/alice");
  platform::FakeUserProfiles alice_{{platform::UserProfile{"alice", 1000, home_}}};
  platform::ScopedUserProfilesOverride use_alice_{alice_};
};

TEST_F(WizardSetsTest, AFirstStartOffersTheUsersFoldersAndChoosesThoseThatHoldFiles) {
  ASSERT_NO_FATAL_FAILURE(ReachSets(1024 * 1024));
  BackupSetListCtrl* list = wizard_->sets_page()->set_list();
  ASSERT_TRUE(list);
  // The empty videos set is hidden; the switched-off desktop has none.
  ASSERT_EQ(list->GetItemCount(), 3);
  const char* names[] = {"Documents", "Pictures", "Music"};
  for (long row = 0; row < 3; ++row) {
    EXPECT_EQ(list->RowText(row, 0), names[row]);
    EXPECT_TRUE(list->RowSelected(row)) << row;
  }
  EXPECT_EQ(Utf8(wizard_->sets_page()->files_text()->GetLabel()), "Files: 4");
  // Every row is within reach, once the grown wizard has its size: the list holds its rows and
  // lies above the wizard's buttons.
  wxRect last;
  ASSERT_TRUE(list->GetItemRect(2, last));
  EXPECT_TRUE(WaitFor([&] { return last.GetBottom() <= list->GetClientSize().y; }, 5000))
      << last.GetBottom() << " > " << list->GetClientSize().y;
  EXPECT_LT(list->GetScreenRect().GetBottom(), Next()->GetScreenRect().GetTop());

  Press(wizard_, wxID_FORWARD);
  Press(wizard_, wxID_FORWARD);
  wizard_->finish_page()->when_idle()->SetValue(true);
  Press(wizard_, wxID_FORWARD);
  ASSERT_TRUE(WaitFor([&] { return IsConfigured(); }));
  // Saved with alice's folders, as the engine (which loads the file as root) must read them.
  ConfigurationStore saved;
  ASSERT_EQ(saved.sets().sets.size(), 4u);
  const char* saved_names[] = {"Documents", "Pictures", "Music", "Videos"};
  const char* folders[] = {"/Documents", "/Pictures", "/Music", "/Videos"};
  for (size_t i = 0; i < 4; ++i) {
    const BackupSet& set = saved.sets().sets[i];
    EXPECT_EQ(set.name(), saved_names[i]);
    EXPECT_FALSE(set.user());
    EXPECT_EQ(set.selected(), i < 3) << i;
    EXPECT_EQ(set.folders().GetState(Win(home_ + folders[i])), FOLDER_INCLUDED) << i;
  }
}

// On the sets page a set's note never takes the click on the next set's box.
TEST_F(WizardSetsTest, ASetsNoteNeverTakesTheNextSetsClick) {
  ASSERT_NO_FATAL_FAILURE(ReachSets(1024 * 1024));
  BackupSetListCtrl* list = wizard_->sets_page()->set_list();
  ASSERT_TRUE(list->RowSelected(1));
  const SeenNote note = HoverOnBox(list, 0);
  EXPECT_EQ(note.text.rfind("Documents\n", 0), 0u) << note.text;
  EXPECT_FALSE(note.rect.IsEmpty());
  EXPECT_FALSE(note.rect.Intersects(list->GetScreenRect()));
  EXPECT_LT(note.rect.GetBottom(), Next()->GetScreenRect().GetTop());
  // A toolkit tooltip would open below the pointer, over the next rows.
  EXPECT_EQ(list->GetToolTip(), nullptr);
  ClickListRow(list, 1, wxLIST_RECT_ICON, 4);
  ASSERT_TRUE(WaitFor([&] { return !list->RowSelected(1); }, 5000));
  EXPECT_TRUE(list->RowSelected(0));
}

// Every window of the configuration program fits the screen it opens on: the wizard grown to its
// sets, the boxes and the key file's chooser (GTK's opens at a size of its own, larger than a
// small screen). ctest runs this also on a screen of 1024 x 768 (...OnASmallScreen).
TEST_F(WizardSetsTest, EveryWindowFitsTheScreen) {
  ASSERT_NO_FATAL_FAILURE(ReachSets(1024 * 1024));
  FlushEvents();
  EXPECT_TRUE(FitsItsDisplay(wizard_));
  auto* key_path = new wxTextCtrl(wizard_->sets_page(), wxID_ANY);
  BackupSet set("Reports", {Rule::FileType(true, {"doc"}, 0)}, FolderTree::FromList({}, false), true, true);
  const struct {
    const char* what;
    std::function<void()> show;
  } windows[] = {
      {"the key file's chooser", [&] { BrowseForKeyFile(wizard_, key_path); }},
      {"the login dialog", [&] { LoginDialog(wizard_, wxID_ANY).ShowModal(); }},
      {"the encryption dialog", [&] { EncryptionPrefDialog(wizard_, wxID_ANY, false).ShowModal(); }},
      {"the set editor", [&] { BackupSetEditor(wizard_, set, {}).ShowModal(); }},
      {"the error dialog", [&] { ErrorDialog(wizard_, wxID_ANY, RESULT_OPEN_FAILED).ShowModal(); }},
  };
  for (const auto& w : windows) EXPECT_TRUE(FitsItsDisplay(ModalDialogRect(w.show), w.what));
}

// Back from the sets page and Next again: the quota rule holds Next as before.
TEST_F(WizardSetsTest, OverQuotaNextStaysOffAfterBackAndNext) {
  ASSERT_NO_FATAL_FAILURE(ReachSets(10));  // 10 KB; the folders hold 14000 bytes
  EXPECT_FALSE(Next()->IsEnabled());
  Press(wizard_, wxID_BACKWARD);
  ASSERT_EQ(wizard_->GetCurrentPage(), wizard_->login_page());
  Press(wizard_, wxID_FORWARD);
  ASSERT_EQ(wizard_->GetCurrentPage(), wizard_->sets_page());
  EXPECT_FALSE(Next()->IsEnabled());
}

// Not configured, with an account stored from before: the first set-up must not log in with
// its password. The stored password is cleared before the loader starts: should the program
// clear it once the loader runs (the splash is made with it), the clearing waits here for the
// loader to end, as a slow GUI thread would.
TEST_F(ConfigProgramTest, AFirstSetUpNeverLogsInWithAStoredPassword) {
  SetOptionAutoLogin(true);
  SetAccountUserName("alice@example.com");
  SetAccountPassword("Old password");
  class LateClearing : public platform::ForwardingRegistry {
   public:
    explicit LateClearing(const std::unique_ptr<ConfigProgram>& program)
        : ForwardingRegistry(platform::CurrentRegistry()), program_(program) {}
    bool SetValue(const std::string& key, const std::string& name, const platform::RegValue& value) override {
      if (name == param::kPassword && program_ && program_->splash()) {
        for (int i = 0; i < 10000 && program_->loader().running(); ++i) wxMilliSleep(1);
      }
      return ForwardingRegistry::SetValue(key, name, value);
    }

   private:
    const std::unique_ptr<ConfigProgram>& program_;
  };
  LateClearing late(program_);
  platform::ScopedRegistryOverride use(late);
  StartEngine();
  MakeProgram();
  bool go_on = true;
  wxTEST_DIALOG(go_on = program_->Start(), WhileModal<ConfigWizard>([&] {
                  EXPECT_TRUE(WaitFor([&] { return !program_->loader().running(); }));
                  return wxID_CANCEL;
                }));
  EXPECT_FALSE(go_on);
  EXPECT_FALSE(NextLogin(200));
  EXPECT_EQ(GetAccountPassword(), "");
}

}  // namespace
}  // namespace zarn::testing
