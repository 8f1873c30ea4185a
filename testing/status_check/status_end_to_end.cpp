// The status program inside this test against the real engine (as a service the program itself
// starts), the filter daemon and the reference server that run_desktop_check.sh set up in a
// temporary root. Driven as a user would: clicks on its buttons, modal boxes answered by hooks,
// window messages sent from outside.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/stattext.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "brivane_status/alert_dialog.h"
#include "brivane_status/command_pipe_writer.h"
#include "brivane_status/history_frame.h"
#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "brivane_status/status_program.h"
#include "check_environment.h"
#include "core/log_file.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "engine_session.h"
#include "gui/history_lists.h"
#include "gui/history_panel.h"
#include "gui/testing/modal_hook.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "platform/service_control.h"
#include "platform/system_root.h"
#include "platform/window_messages.h"
#include "program_process.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

std::string Label(wxWindow* w) { return Utf8(w->GetLabel()); }

class StatusEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = CheckEnv("ZARN_ROOT");
    ASSERT_FALSE(root_.empty());
    const CheckAccount account = AccountOfCheck();
    sample_ = CheckHome() + "/sample";
    ASSERT_TRUE(demo::WriteTree(sample_, {{"notes.txt", "Call the plumber.\n"},
                                          {"docs/report.txt", demo::PseudoRandom(20000, 7)}}));
    ASSERT_TRUE(demo::ConfigureEngine(account.user, account.password, demo::WindowsForm(sample_)));
    ASSERT_TRUE(platform::RegisterService(kBackupServiceName, BuiltProgram("windows_progs/brivane/zarnsvc"),
                                          platform::ServiceStartType::kDemand, "Zarn Remote Backup"));
    SetOptionNotify(false);
    SetOptionProgress(true);
    SetOptionQuotaWarn(true);
  }
  void TearDown() override {
    program_.reset();
    FlushEvents();
  }
  void Start() {
    StatusProgram::Options options;
    options.on_shutdown = [this] { shut_down_ = true; };
    program_ = std::make_unique<StatusProgram>(std::move(options));
    program_->Start();
    program_->ShowStatusWindow();
  }
  ProgressPanel* panel() { return program_->status_frame()->panel(); }
  // Clicks "Start Backup" and waits for that run's end; `saw_totals` tells whether the totals
  // were seen while it ran (a short run may start and end between two looks).
  bool RunBackupByClick(int32_t* result, bool* saw_totals = nullptr) {
    ProgressPanel* p = panel();
    if (!WaitFor([&] { return p->start_button()->IsEnabled(); })) return false;
    const int ended = p->backups_ended();
    ClickOn(p->start_button());
    bool totals = false;
    if (!WaitFor([&] {
          totals = totals || p->transfer().totals_known;
          return p->backups_ended() > ended;
        }, 120000))
      return false;
    if (saw_totals) *saw_totals = totals;
    *result = p->state().last_result;
    return true;
  }

  std::string root_, sample_;
  std::unique_ptr<StatusProgram> program_;
  bool shut_down_ = false;
};

TEST_F(StatusEndToEnd, TheStatusProgramDrivesTheRealEngine) {
  // 1. The service is stopped: the program's service check starts it, then both pipes connect.
  ASSERT_EQ(platform::QueryServiceState(kBackupServiceName), platform::ServiceState::kStopped);
  Start();
  ProgressPanel* p = panel();
  ASSERT_TRUE(WaitFor([&] { return !p->state().connecting && !p->state().service_failed; }, 60000));
  EXPECT_EQ(platform::QueryServiceState(kBackupServiceName), platform::ServiceState::kRunning);
  ASSERT_TRUE(WaitFor([&] { return Label(p->summary()) == "No backups have been attempted"; }));
  EXPECT_EQ(p->tray_icon()->tooltip(), "Ready for backup");

  // 2. "Start Backup": a real backup, its progress and end in the window and the tray.
  int32_t result = -1;
  bool saw_totals = false;
  ASSERT_TRUE(RunBackupByClick(&result, &saw_totals));
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(saw_totals);
  ASSERT_TRUE(WaitFor([&] { return p->state().last_successful_ms.has_value(); }));
  p->Tick();
  EXPECT_EQ(Label(p->headline()), "Your files are backed up");
  EXPECT_NE(Label(p->summary()).find("2 files backed up"), std::string::npos) << Label(p->summary());
  EXPECT_EQ(p->tray_icon()->state(), TRAY_GOOD);
  EXPECT_EQ(p->tray_icon()->tooltip().rfind("Last successful backup", 0), 0u);

  // 2b. The quota share is what the server holds. A login now (the configuration program's next
  // start) reports the sample as stored; a run with nothing to send adds nothing to it, not the
  // sample's size again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // the report after that run's end
  SetCacheQuota(int64_t{1024} * 1024);
  SetCacheQuotaUsed(20018);  // notes.txt and docs/report.txt
  SetCacheQuotaUsedTime(std::time(nullptr));
  ASSERT_TRUE(RunBackupByClick(&result));
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(WaitFor([&] {
    p->Tick();
    return Label(p->summary()).find("of quota used") != std::string::npos;
  }));
  EXPECT_EQ(Label(p->summary()), "\n2 files backed up\n19.5 KB (1.9%) of quota used");

  // 3. "Cancel Backup" during an upload held by a paused throttle.
  SetThrottleSchedule("0:86400:0");
  demo::WriteFile(fs::path(sample_) / "docs/new.bin", demo::PseudoRandom(300000, 9));
  // The engine keeps the limit it read during the last run for 15 s: without this wait the
  // upload may go out unthrottled and end before the click.
  std::this_thread::sleep_for(std::chrono::seconds(16));
  const int ended = p->backups_ended();
  ClickOn(p->start_button());
  ASSERT_TRUE(WaitFor([&] { return !p->transfer().send_file.empty(); }, 60000));
  p->Tick();
  EXPECT_EQ(Label(p->headline()), "Backup in progress...");
  EXPECT_EQ(Label(p->start_button()), "&Cancel Backup");
  EXPECT_EQ(p->tray_icon()->state(), TRAY_PROGRESS);
  ClickOn(p->start_button());
  // Its end notice, not only the state's running flag: the next run must not count this end.
  ASSERT_TRUE(WaitFor([&] { return p->backups_ended() > ended; }, 60000));
  EXPECT_EQ(p->state().last_result, RESULT_CANCELLED);
  SetThrottleSchedule("0:86400:-1");

  // 4. A run over the quota: the quota alert from the real history row, and the tray goes bad.
  demo::WriteFile(fs::path(sample_) / "docs/huge.bin", demo::PseudoRandom(3 << 20, 11));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string title;
  wxTEST_DIALOG(
      {
        ASSERT_TRUE(RunBackupByClick(&result));
        WaitFor([&] { return p->tray_icon()->state() == TRAY_BAD; }, 60000);
      },
      ExpectDialog<AlertDialog>(AlertDialog::kOkId, &title));
  // Read once the alert came: an end notice of the cancelled run can still arrive after its
  // end was seen, and the summary of the history rows settles the result.
  EXPECT_EQ(p->state().last_result, SERVER_QUOTA_EXCEEDED);
  EXPECT_EQ(title, "Zarn Quota Error");
  EXPECT_EQ(p->tray_icon()->state(), TRAY_BAD);

  // 5. Overdue: with zero warning days the sixth summary raises it from the same rows.
  SetOptionQuotaWarn(false);
  SetWarningDays(0);
  wxTEST_DIALOG(
      {
        for (int i = 0; i < 6; ++i) p->UpdateLastBackupSummary();
        const int done = p->summaries_done();
        WaitFor([&] { return p->summaries_done() > done; });
      },
      ExpectDialog<AlertDialog>(AlertDialog::kOkId, &title));
  EXPECT_EQ(title, "Zarn Error");
  SetWarningDays(7);

  // 6. The history window lists the runs with their files.
  ClickOn(p->history_button());
  HistoryFrame* history = program_->history_frame();
  ASSERT_NE(history, nullptr);
  ASSERT_TRUE(WaitFor([&] { return history->panel()->loads_done() > 0; }));
  BackupHistoryList* runs = history->panel()->backup_list();
  ASSERT_EQ(runs->GetItemCount(), 4);
  std::map<std::string, int> results;
  for (int i = 0; i < 4; ++i) ++results[Utf8(runs->GetItemText(i, 2))];
  EXPECT_EQ(results, (std::map<std::string, int>{{"Success", 2}, {"CancelError0", 1}, {"AccountError3", 1}}));
  // The first run, which sent both files: the oldest success (the list has the newest first).
  int success = 3;
  for (; success > 0 && runs->GetItemText(success, 2) != "Success"; --success) {
  }
  runs->SetItemState(success, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  ASSERT_TRUE(WaitFor([&] { return history->panel()->detail_loads_done() > 0; }));
  BackupDetailsList* files = history->panel()->details_list();
  ASSERT_EQ(files->GetItemCount(), 2);
  std::set<std::string> names = {Utf8(files->GetItemText(0, 0)), Utf8(files->GetItemText(1, 0))};
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "report.txt"}));

  // 7. "close" through the window messages hides; command 16 ends the program.
  std::vector<platform::TopLevelWindow> windows = platform::ListTopLevelWindows();
  platform::WindowHandle status = 0;
  for (const auto& w : windows)
    if (w.window_class == kStatusWindowClass) status = w.handle;
  ASSERT_NE(status, 0u);
  auto send = [&](uint32_t message, uint64_t wparam) {
    std::atomic<int> outcome{-1};
    std::thread sender([&] {
      outcome = static_cast<int>(platform::SendWindowMessage(status, message, wparam, static_cast<int64_t>(status)));
    });
    WaitFor([&] { return outcome.load() >= 0; });
    sender.join();
    return static_cast<platform::SendOutcome>(outcome.load());
  };
  EXPECT_EQ(send(platform::kWindowMessageClose, 0), platform::SendOutcome::kHandled);
  EXPECT_FALSE(program_->status_frame()->IsShown());
  EXPECT_EQ(send(platform::kWindowMessageCommand, 0x00100000), platform::SendOutcome::kHandled);
  EXPECT_TRUE(shut_down_);
}

// The program itself: one instance per user, ended by the close command.
TEST_F(StatusEndToEnd, TheProgramRunsOnceAndEndsOnTheCloseCommand) {
  const std::string zarnstat = BuiltProgram("windows_progs/brivane_status/zarnstat");
  ProgramProcess first(zarnstat);
  const platform::WindowHandle status = first.WaitForWindow(kStatusWindowClass, 30000);
  ASSERT_NE(status, 0u);
  ProgramProcess second(zarnstat);
  int second_status = 0;
  ASSERT_TRUE(second.WaitForExit(60000, &second_status));
  EXPECT_TRUE(WIFEXITED(second_status));
  std::ifstream log(root_ + "/var/lib/zarn/data/zarn.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("Error: Zarn Status is already running."), std::string::npos);

  EXPECT_EQ(platform::SendWindowMessage(status, platform::kWindowMessageCommand, 0x00100000,
                                        static_cast<int64_t>(status)),
            platform::SendOutcome::kHandled);
  int first_status = -1;
  ASSERT_TRUE(first.WaitForExit(60000, &first_status));
  EXPECT_TRUE(WIFEXITED(first_status));
  EXPECT_EQ(WEXITSTATUS(first_status), 0);
}

// The installer's close step (the real zarnsetup, as the package's scripts run it) while another
// user serves forged status windows that never answer and holds connections to every window
// socket it can: the user's program still ends, and the step takes seconds.
TEST_F(StatusEndToEnd, TheInstallerClosesTheProgramPastAnotherUsersWindows) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ProgramProcess program(BuiltProgram("windows_progs/brivane_status/zarnstat"));
  ASSERT_NE(program.WaitForWindow(kStatusWindowClass, 30000), 0u);
  // The other user, a member of the group, may make entries in the window folder.
  for (std::string f = platform::WindowSocketFolder(); f.size() >= root_.size(); f = f.substr(0, f.rfind('/')))
    ASSERT_EQ(chmod(f.c_str(), 0755), 0) << f;
  ASSERT_EQ(chmod(platform::WindowSocketFolder().c_str(), 01777), 0);

  int to_attacker[2], from_attacker[2];
  ASSERT_EQ(pipe(to_attacker), 0);
  ASSERT_EQ(pipe(from_attacker), 0);
  const std::string attack = BuiltProgram("testing/status_check/zarn_window_attack");
  const pid_t attacker = fork();
  if (attacker == 0) {
    dup2(to_attacker[0], STDIN_FILENO);
    dup2(from_attacker[1], STDOUT_FILENO);
    for (int fd : {to_attacker[0], to_attacker[1], from_attacker[0], from_attacker[1]}) close(fd);
    execl(attack.c_str(), attack.c_str(), "40", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(attacker, 0);
  close(to_attacker[0]);
  close(from_attacker[1]);
  char said[64] = {};
  ASSERT_GT(read(from_attacker[0], said, sizeof(said) - 1), 0);
  EXPECT_STREQ(said, "ready 0\n") << "the other user reached the program's socket";

  const auto start = std::chrono::steady_clock::now();
  ProgramProcess installer(BuiltProgram("windows_progs/setupkit/zarnsetup"),
                           {"post-close-command-message", "Zarn Remote Backup", kStatusWindowClass});
  int installer_status = -1;
  ASSERT_TRUE(installer.WaitForExit(60000, &installer_status));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(WIFEXITED(installer_status) && WEXITSTATUS(installer_status) == 0);
  EXPECT_LE(took, std::chrono::seconds(15));
  int program_status = -1;
  EXPECT_TRUE(program.WaitForExit(60000, &program_status));
  EXPECT_TRUE(WIFEXITED(program_status) && WEXITSTATUS(program_status) == 0);
  close(to_attacker[1]);
  waitpid(attacker, nullptr, 0);
}

}  // namespace
}  // namespace zarn::testing
