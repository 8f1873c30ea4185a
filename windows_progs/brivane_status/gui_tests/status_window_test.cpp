#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/generic/msgdlgg.h>  // after msgdlg.h, which it needs
#include <wx/stattext.h>
#include <wx/timer.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <fstream>
#include <thread>

#include "brivane_status/about_dialog.h"
#include "brivane_status/alert_dialog.h"
#include "brivane_status/history_frame.h"
#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "brivane_status/update_dialog.h"
#include "core/install_paths.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "gui/error_table.h"
#include "gui/history_lists.h"
#include "gui/history_panel.h"
#include "gui/history_panel_model.h"
#include "gui/hyperlink.h"
#include "gui/link_opener.h"
#include "gui/testing/modal_hook.h"
#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/window_messages.h"
#include "platform/windows_path.h"
#include "status_fixture.h"
#include "support/history_seed.h"

namespace zarn::testing {
namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

int ColumnsWidth(const wxListCtrl* list) {
  int width = 0;
  for (int i = 0; i < list->GetColumnCount(); ++i) width += list->GetColumnWidth(i);
  return width;
}

// How much of a list the window shows across: a list wider than the pane it lies in is cut off
// by the pane.
int ShownWidth(const wxListCtrl* list) {
  return std::min(list->GetClientSize().x, list->GetParent()->GetClientSize().x);
}

// A click on a row of a list, where a user clicks.
void ClickRow(wxListCtrl* list, long item) {
  wxRect row;
  ASSERT_TRUE(list->GetItemRect(item, row));
  ClickAt(list, row.GetPosition() + wxPoint(10, row.height / 2));
}

TEST_F(StatusProgramTest, IdleThenABackupStartedAndCancelledFromTheWindow) {
  StartProgram();
  ProgressPanel* p = panel();
  ASSERT_TRUE(WaitFor([&] { return Label(p->summary()) == "No backups have been attempted"; }));
  EXPECT_EQ(Label(p->headline()), "Your files are not backed up");
  EXPECT_EQ(p->tray_icon()->tooltip(), "Ready for backup");
  EXPECT_FALSE(p->network_gauge()->IsShown());

  ClickOn(p->start_button());
  EXPECT_FALSE(p->start_button()->IsEnabled());
  EXPECT_EQ(Label(p->start_button()), "Starting...");
  EXPECT_EQ(engine_->NextCommand(), MSG_BACKUP_START);

  engine_->SendNotice(MSG_BACKUP_START);
  engine_->SendNotice(MSG_BACKUP_TOTAL, 0, 4 << 20);
  engine_->SendNotice(MSG_SEND_FILE, 0, 0, "C:\\home\\ann\\big.bin");
  engine_->SendNotice(MSG_SEND_PROGRESS, 0, 1 << 20, "", 10);
  ASSERT_TRUE(WaitFor([&] { return p->transfer().sent == (1 << 20); }));
  p->Tick();
  EXPECT_EQ(Label(p->headline()), "Backup in progress...");
  EXPECT_EQ(Label(p->transfer_line()), "Transferring: C:\\home\\ann\\big.bin");
  EXPECT_EQ(Label(p->network_total()), "Total network: 25.0%");
  EXPECT_EQ(p->network_gauge()->GetValue(), 62);
  EXPECT_TRUE(p->network_gauge()->IsShown());
  EXPECT_EQ(p->tray_icon()->state(), TRAY_PROGRESS);
  EXPECT_TRUE(p->start_button()->IsEnabled());
  EXPECT_EQ(Label(p->start_button()), "&Cancel Backup");

  ClickOn(p->start_button());
  EXPECT_EQ(Label(p->start_button()), "Cancelling...");
  EXPECT_EQ(engine_->NextCommand(), MSG_BACKUP_STOP);
  engine_->SendNotice(MSG_BACKUP_STOP, RESULT_CANCELLED);
  ASSERT_TRUE(WaitFor([&] { return !p->transfer().backup_running; }));
  EXPECT_EQ(p->tray_icon()->state(), TRAY_GOOD);
  EXPECT_EQ(p->state().last_result, RESULT_CANCELLED);
  EXPECT_EQ(Label(p->start_button()), "&Start Backup");
}

// A program started during a backup (after a log-out ended the last one): the engine's snapshot
// shows the run at once with its real total, the file on its way that follows the snapshot names
// it, and the command pipe's connection news, which may come after the snapshot (or again, after a
// reconnection), takes nothing of it.
TEST_F(StatusProgramTest, AProgramStartedDuringABackupShowsTheRunFromTheSnapshot) {
  StartProgram(false);
  ProgressPanel* p = panel();
  ASSERT_TRUE(engine_->AcceptStatusReader(StatePipeMessage(MSG_BACKUP_TOTAL, 4 << 20, 4 << 20, 4 << 20, 1 << 20)));
  engine_->SendNotice(MSG_SEND_FILE, 0, 0, "scan-big.pdf");
  ASSERT_TRUE(engine_->AcceptCommandWriter());
  ASSERT_TRUE(WaitFor([&] { return p->transfer().backup_running && !p->state().connecting; }));
  ASSERT_TRUE(WaitFor([&] { return !p->transfer().send_file.empty(); }));
  p->Tick();
  EXPECT_EQ(Label(p->transfer_line()), "Transferring: scan-big.pdf");
  program_->OnServiceConnection(ServiceConnectionEvent{CONNECTION_OPEN, 0});
  engine_->SendNotice(MSG_SEND_PROGRESS, 0, 1 << 20, "", 10);
  engine_->SendNotice(MSG_PREPARE_FILE, 0, 0, "next.bin");
  ASSERT_TRUE(WaitFor([&] { return !p->transfer().prepare_file.empty(); }));
  p->Tick();
  EXPECT_EQ(p->transfer().sent, 2 << 20);
  EXPECT_EQ(Label(p->headline()), "Backup in progress...");
  EXPECT_EQ(Label(p->network_total()), "Total network: 50.0%");
  EXPECT_EQ(Label(p->detail()), "Backing up 4.0 MB");
  EXPECT_EQ(p->tray_icon()->state(), TRAY_PROGRESS);
  EXPECT_TRUE(p->start_button()->IsEnabled());
  EXPECT_EQ(Label(p->start_button()), "&Cancel Backup");
}

TEST_F(StatusProgramTest, TheShowOptionBoxEditsTheOptionOfTheMomentAndHideHides) {
  SetOptionNotify(false);
  SetOptionProgress(false);
  StartProgram();
  ProgressPanel* p = panel();
  wxCheckBox* box = p->show_option();
  // Idle: the box is the option to show the window after a backup.
  ClickAt(box, CheckBoxSpot(box));
  EXPECT_TRUE(box->GetValue());
  EXPECT_TRUE(GetOptionNotify());
  EXPECT_FALSE(GetOptionProgress());
  // During a backup: the option to show it when one starts.
  engine_->SendNotice(MSG_BACKUP_START);
  ASSERT_TRUE(WaitFor([&] { return p->transfer().backup_running; }));
  p->Tick();
  EXPECT_EQ(Label(box), "S&how this box during every backup");
  EXPECT_FALSE(box->GetValue());
  ClickAt(box, CheckBoxSpot(box));
  EXPECT_TRUE(GetOptionProgress());
  EXPECT_TRUE(GetOptionNotify());

  ClickOn(p->hide_button());
  EXPECT_FALSE(program_->status_frame()->IsShown());
  EXPECT_TRUE(p->state().user_acted);  // hidden during a backup: it stays hidden at the end
}

TEST_F(StatusProgramTest, ANegativeSendShowsTheRetryLineUntilTheNextMessage) {
  StartProgram();
  ProgressPanel* p = panel();
  engine_->SendNotice(MSG_BACKUP_TOTAL, 0, 1000);
  engine_->SendNotice(MSG_SEND_PROGRESS, 0, 500, "", 5);
  engine_->SendNotice(MSG_SEND_PROGRESS, 0, -500, "", 5);
  ASSERT_TRUE(WaitFor([&] { return p->state().network_problem; }));
  p->Tick();
  EXPECT_EQ(Label(p->transfer_line()), "Problem communicating with Zarn servers.  Retrying...");
  engine_->SendNotice(MSG_PREPARE_FILE, 0, 0, "C:\\a");
  ASSERT_TRUE(WaitFor([&] { return !p->state().network_problem; }));
}

TEST_F(StatusProgramTest, HiddenWindowAfterAnUntouchedSuccessfulBackup) {
  SetOptionNotify(false);
  SetOptionProgress(true);
  StartProgram();
  StatusFrame* frame = program_->status_frame();
  frame->Hide();
  engine_->SendNotice(MSG_BACKUP_START);
  ASSERT_TRUE(WaitFor([&] { return frame->IsShown(); }));  // options.progress shows it
  engine_->SendNotice(MSG_BACKUP_STOP, 0);
  ASSERT_TRUE(WaitFor([&] { return !frame->IsShown(); }));  // and hides it after success

  // After a manual start it stays.
  program_->ShowStatusWindow();
  ClickOn(panel()->start_button());
  engine_->SendNotice(MSG_BACKUP_START);
  engine_->SendNotice(MSG_BACKUP_STOP, 0);
  ASSERT_TRUE(WaitFor([&] { return !panel()->transfer().backup_running && panel()->start_button()->IsEnabled(); }));
  EXPECT_TRUE(frame->IsShown());
}

TEST_F(StatusProgramTest, UpdatePromptDeclinedIsRememberedAndRunsNothing) {
  SetOptionAutoUpdate(false);
  StartProgram();
  const uint64_t version = 0x0000000500060001;
  const std::string command = "C:\\var\\lib\\zarn\\system\\zarn-1_6_5_0.exe /SILENT";
  std::string title;
  wxTEST_DIALOG(
      {
        engine_->Send(std::make_unique<UpdatePipeMessage>(version, false, command));
        WaitFor([&] { return GetLastIgnoreVersion() != 0; });
      },
      ExpectDialog<UpdateDialog>(UpdateDialog::kCancelId, &title));
  EXPECT_EQ(title, "Zarn Update Available");
  EXPECT_EQ(GetLastIgnoreVersion(), static_cast<int64_t>(version));

  // The same version again: nothing is shown (an unexpected box fails the test).
  engine_->Send(std::make_unique<UpdatePipeMessage>(version, false, command));
  engine_->SendNotice(MSG_PREPARE_FILE, 0, 0, "after the second offer");
  ASSERT_TRUE(WaitFor([&] { return panel()->transfer().prepare_file == "after the second offer"; }));

  // Required: offered again, and declining it stores nothing new.
  SetLastIgnoreVersion(7);
  wxTEST_DIALOG(
      {
        engine_->Send(std::make_unique<UpdatePipeMessage>(version, true, command));
        engine_->SendNotice(MSG_PREPARE_FILE, 0, 0, "marker");
        WaitFor([&] { return panel()->transfer().prepare_file == "marker"; });
      },
      ExpectDialog<UpdateDialog>(UpdateDialog::kCancelId));
  EXPECT_EQ(GetLastIgnoreVersion(), 7);
}

TEST_F(StatusProgramTest, TheBoxesTakeTheUsersClicks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the installer";
  SetOptionAutoUpdate(false);
  SetOptionQuotaWarn(true);
  StartProgram();
  // The quota alert: "Don't show this alert again", then OK.
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 600, now - 300, SERVER_QUOTA_EXCEEDED, 1, 1, {}}});
  WhenModal<AlertDialog> alert([](AlertDialog* box) {
    ClickAt(box->dont_show_again(), CheckBoxSpot(box->dont_show_again()));
    ClickOn(box->FindWindow(AlertDialog::kOkId));
  });
  panel()->UpdateLastBackupSummary();
  ASSERT_TRUE(WaitFor([&] { return alert.done() && panel()->tray_icon()->state() == TRAY_BAD; }, 20000));
  EXPECT_FALSE(GetOptionQuotaWarn());

  // The update prompt: OK runs the installer the service downloaded.
  const std::string folder = platform::WindowsFolder();
  std::filesystem::create_directories(folder);
  chmod(folder.c_str(), 0755);
  const std::string marker = install_.root().Under("installer-ran");
  const std::string installer = folder + "/zarn-1_6_5_0.exe";
  {
    std::ofstream(installer) << "#!/bin/sh\ntouch " << marker << "\n";
  }
  chmod(installer.c_str(), 0755);
  WhenModal<UpdateDialog> prompt([](UpdateDialog* box) { ClickOn(box->FindWindow(UpdateDialog::kOkId)); });
  engine_->Send(std::make_unique<UpdatePipeMessage>(0x0000000500060001, false,
                                                    GetFilterListPath(1) + "\\zarn-1_6_5_0.exe"));
  ASSERT_TRUE(WaitFor([&] { return prompt.done() && std::filesystem::exists(marker); }, 20000));
  EXPECT_EQ(GetLastIgnoreVersion(), 0);
}

TEST_F(StatusProgramTest, QuotaAlertFromTheHistoryOncePerCycle) {
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 600, now - 300, SERVER_QUOTA_EXCEEDED, 1, 1, {}}});
  SetOptionQuotaWarn(true);
  std::string title;
  wxTEST_DIALOG(
      {
        StartProgram();
        WaitFor([&] { return panel()->tray_icon()->state() == TRAY_BAD; });
      },
      ExpectDialog<AlertDialog>(AlertDialog::kOkId, &title));
  EXPECT_EQ(title, "Zarn Quota Error");
  EXPECT_EQ(panel()->tray_icon()->state(), TRAY_BAD);
  // The command pipe's connection may open after that summary (its news clears the last result
  // until the summary it asks for is in).
  ASSERT_TRUE(WaitFor([&] {
    panel()->Tick();
    return panel()->error_link()->IsShown();
  }));
  EXPECT_EQ(LabelOnOneLine(panel()->error_link()), "Backup size exceeds quota (AccountError3)");
  // Later summaries of the same cycle raise no second alert.
  const int done = panel()->summaries_done();
  panel()->UpdateLastBackupSummary();
  ASSERT_TRUE(WaitFor([&] { return panel()->summaries_done() > done; }));
}

TEST_F(StatusProgramTest, ABackupWhoseHistoryRowIsMissingShowsItsOwnResult) {
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 900, now - 600, SERVER_QUOTA_EXCEEDED, 1, 1, {}}});
  SetOptionQuotaWarn(false);
  StartProgram();
  ProgressPanel* p = panel();
  ASSERT_TRUE(WaitFor([&] { return p->state().last_result == SERVER_QUOTA_EXCEEDED; }));
  // The engine could not write this run's row: the history still ends with the earlier run.
  engine_->SendNotice(MSG_BACKUP_START);
  engine_->SendNotice(MSG_BACKUP_STOP, RESULT_FILE_STATE_CORRUPT);
  // Until the summary read after the end has been applied.
  ASSERT_TRUE(WaitFor([&] { return p->backups_ended() == 1 && !p->state().stop_result; }));
  EXPECT_EQ(p->state().last_result, RESULT_FILE_STATE_CORRUPT);
  p->Tick();
  ASSERT_TRUE(p->error_link()->IsShown());
  EXPECT_EQ(LabelOnOneLine(p->error_link()), GetErrorMessage(RESULT_FILE_STATE_CORRUPT) + " (" +
                                        GetErrorPageKey(RESULT_FILE_STATE_CORRUPT) + ")");
}

// After a run that left a file out, every line of the idle view is whole at the window's size:
// the summary (whose log path is longer than the window is wide) and the error link lie one below
// the other inside the text column, clear of the buttons and of the window's edge, and nothing of
// their texts is lost; so also in a program started afterwards.
TEST_F(StatusProgramTest, TheLinesOfARunThatLeftAFileOutAreWholeAndApart) {
  auto squeezed = [](std::string text) {
    std::erase_if(text, [](char c) { return c == ' ' || c == '\n'; });
    return text;
  };
  auto check = [&](const char* when) {
    ProgressPanel* p = panel();
    ASSERT_TRUE(WaitFor([&] {
      return p->state().files_left_out == 1 && p->state().last_result == RESULT_OPEN_FAILED && !p->state().stop_result;
    })) << when;
    p->Tick();
    ASSERT_TRUE(p->error_link()->IsShown()) << when;
    EXPECT_NE(squeezed(Label(p->summary())).find(squeezed(LeftOutText(1))), std::string::npos)
        << when << ": " << Label(p->summary());
    EXPECT_EQ(squeezed(Label(p->error_link())), squeezed(GetErrorMessage(RESULT_OPEN_FAILED) + " (" +
                                                          GetErrorPageKey(RESULT_OPEN_FAILED) + ")"));
    const wxRect client(p->GetClientSize());
    const int buttons = p->start_button()->GetRect().GetLeft();
    for (wxWindow* line : {static_cast<wxWindow*>(p->summary()), static_cast<wxWindow*>(p->error_link())}) {
      const wxRect r = line->GetRect();
      EXPECT_TRUE(client.Contains(r)) << when << ": " << Label(line);
      EXPECT_LT(r.GetRight(), buttons) << when << ": " << Label(line);
      EXPECT_GE(r.width, line->GetBestSize().x) << when << ": " << Label(line);
      EXPECT_GE(r.height, line->GetBestSize().y) << when << ": " << Label(line);
    }
    EXPECT_FALSE(p->summary()->GetRect().Intersects(p->error_link()->GetRect())) << when;
    EXPECT_LE(p->error_link()->GetRect().GetBottom(), p->show_option()->GetRect().GetTop()) << when;
  };
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 900, now - 600, 0, 2, 20, {}}});
  SetOptionNotify(false);
  StartProgram();
  HistoryDetail left_out;
  left_out.path = "C:\\home\\ann\\locked.txt";
  left_out.flags = HISTORY_FULL_FILE | HISTORY_FAILED;
  SeedHistory({{now - 120, now - 60, RESULT_OPEN_FAILED, 3, 30, {left_out}}});
  engine_->SendNotice(MSG_BACKUP_START);
  engine_->SendNotice(MSG_BACKUP_STOP, RESULT_OPEN_FAILED);
  check("when the run ends");
  program_.reset();
  FlushEvents();
  StartProgram();
  check("in a program started afterwards");
}

// Every window of the status program fits the screen it opens on: the status window with its
// longest idle view, the history window and the boxes. ctest runs this also on a screen of
// 1024 x 768 (...OnASmallScreen).
TEST_F(StatusProgramTest, EveryWindowFitsTheScreen) {
  const int64_t now = std::time(nullptr);
  HistoryDetail left_out;
  left_out.path = "C:\\home\\ann\\locked.txt";
  left_out.flags = HISTORY_FULL_FILE | HISTORY_FAILED;
  SeedHistory({{now - 120, now - 60, RESULT_OPEN_FAILED, 3, 30, {left_out}}});
  StartProgram();
  ProgressPanel* p = panel();
  ASSERT_TRUE(WaitFor([&] { return p->state().files_left_out == 1 && p->state().last_result == RESULT_OPEN_FAILED; }));
  p->Tick();
  FlushEvents();
  EXPECT_TRUE(FitsItsDisplay(program_->status_frame()));
  SetHistoryWindowSize({3000, 2000});  // last closed on a larger screen
  program_->ShowHistoryWindow();
  ASSERT_TRUE(WaitFor([&] { return program_->history_frame()->IsShownOnScreen(); }));
  EXPECT_TRUE(FitsItsDisplay(program_->history_frame()));
  const struct {
    const char* what;
    std::function<void()> show;
  } boxes[] = {
      {"the quota alert", [&] { AlertDialog(p, AlertDialog::kOverQuota).ShowModal(); }},
      {"the overdue alert", [&] { AlertDialog(p, AlertDialog::kOverdue).ShowModal(); }},
      {"the update prompt", [&] { UpdateDialog(p).ShowModal(); }},
      {"the about box", [&] { AboutDialog(program_->status_frame()).ShowModal(); }},
  };
  for (const auto& box : boxes) EXPECT_TRUE(FitsItsDisplay(ModalDialogRect(box.show), box.what));
}

TEST_F(StatusProgramTest, OverdueAlertAfterTheFirstMinutes) {
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 9 * 86400, now - 8 * 86400, 0, 1, 1, {}}});
  SetWarningDays(7);
  StartProgram();
  ASSERT_TRUE(WaitFor([&] { return panel()->tray_icon()->state() == TRAY_BAD; }));
  // The sixth summary of the run may raise it.
  wxTEST_DIALOG(
      {
        for (int i = 0; i < 6; ++i) panel()->UpdateLastBackupSummary();
        const int done = panel()->summaries_done();
        WaitFor([&] { return panel()->summaries_done() > done; });
      },
      ExpectDialog<AlertDialog>(AlertDialog::kOkId));
}

TEST_F(StatusProgramTest, CloseHidesAndTheCloseCommandEndsTheProgram) {
  StartProgram();
  StatusFrame* frame = program_->status_frame();
  std::vector<platform::TopLevelWindow> windows = platform::ListTopLevelWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].window_class, kStatusWindowClass);
  EXPECT_EQ(windows[0].title, "Zarn Remote Backup (1.6.4.6) - Status");
  const platform::WindowHandle handle = windows[0].handle;

  // The sender waits until the GUI thread has handled the message.
  auto send = [&](uint32_t message, uint64_t wparam) {
    std::atomic<platform::SendOutcome> outcome = platform::SendOutcome::kFailed;
    std::thread sender([&] { outcome = platform::SendWindowMessage(handle, message, wparam, static_cast<int64_t>(handle)); });
    WaitFor([&] { return outcome != platform::SendOutcome::kFailed; });
    sender.join();
    return outcome.load();
  };
  EXPECT_EQ(send(platform::kWindowMessageClose, 0), platform::SendOutcome::kHandled);
  EXPECT_FALSE(frame->IsShown());
  EXPECT_FALSE(shut_down_);
  program_->ShowHistoryWindow();
  EXPECT_EQ(platform::ListTopLevelWindows().size(), 2u);
  EXPECT_EQ(send(platform::kWindowMessageCommand, 0x00070000), platform::SendOutcome::kNotHandled);
  EXPECT_EQ(send(platform::kWindowMessageCommand, 0x00100000), platform::SendOutcome::kHandled);
  EXPECT_TRUE(shut_down_);
  EXPECT_EQ(program_->status_frame(), nullptr);
  EXPECT_EQ(program_->history_frame(), nullptr);
  EXPECT_EQ(engine_->NextCommand(), MSG_BACKUP_STOP);
  FlushEvents();
  EXPECT_TRUE(platform::ListTopLevelWindows().empty());
}

// What a package upgrade does to a user with boxes on screen: the close command comes while an
// update prompt and, inside its loop, a quota alert run their modal loops.
TEST_F(StatusProgramTest, TheCloseCommandUnderOpenBoxesEndsTheirLoopsThenTheProgram) {
  SetOptionAutoUpdate(false);
  SetOptionQuotaWarn(true);
  StartProgram();
  std::vector<platform::TopLevelWindow> windows = platform::ListTopLevelWindows();
  ASSERT_EQ(windows.size(), 1u);
  const platform::WindowHandle handle = windows[0].handle;
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 600, now - 300, SERVER_QUOTA_EXCEEDED, 1, 1, {}}});

  // Inside the prompt's loop the summary raises the alert; inside the alert's, the installer
  // sends the close command and waits until the program has handled it.
  std::atomic<platform::SendOutcome> outcome{platform::SendOutcome::kFailed};
  std::atomic<bool> answered{false};
  std::thread installer;
  WhenModal<UpdateDialog> prompt([&](UpdateDialog*) { panel()->UpdateLastBackupSummary(); });
  WhenModal<AlertDialog> alert([&](AlertDialog*) {
    installer = std::thread([&] {
      outcome = platform::SendWindowMessage(handle, platform::kWindowMessageCommand, 0x00100000,
                                            static_cast<int64_t>(handle));
      answered = true;
    });
  });
  engine_->Send(std::make_unique<UpdatePipeMessage>(0x0000000500060001, false,
                                                    "C:\\var\\lib\\zarn\\system\\zarn-1_6_5_0.exe"));
  ASSERT_TRUE(WaitFor([&] { return shut_down_ && answered; }, 30000));
  installer.join();
  EXPECT_EQ(outcome.load(), platform::SendOutcome::kHandled);
  EXPECT_EQ(program_->status_frame(), nullptr);
  EXPECT_EQ(engine_->NextCommand(), MSG_BACKUP_STOP);  // the running backup is still told to stop
  EXPECT_EQ(GetLastIgnoreVersion(), 0);                // the prompt was not answered
  FlushEvents();
  EXPECT_TRUE(platform::ListTopLevelWindows().empty());
}

TEST_F(StatusProgramTest, ServiceRunningWithoutItsPipeShowsTheError) {
  engine_.reset();  // the service "runs" (the stub says so) but serves no pipe
  StartProgram(false);
  ProgressPanel* p = panel();
  ASSERT_TRUE(WaitFor([&] { return p->state().service_failed; }));
  EXPECT_EQ(p->state().last_result, RESULT_SERVICE_CONFIG_ERROR);
  ASSERT_TRUE(WaitFor([&] { return p->tray_icon()->tooltip() == "Unable to connect to backup service"; }));
  EXPECT_EQ(Label(p->summary()), "Unable to connect to backup service.");
  EXPECT_TRUE(p->error_link()->IsShown());
  EXPECT_EQ(LabelOnOneLine(p->error_link()), "Zarn service not configured correctly (ZarnClientError7)");
  // A click on the link opens its help page.
  std::string opened;
  ScopedLinkOpenerOverride opener([&](const std::string&, const std::string& target) {
    opened = target;
    return true;
  });
  ClickOn(p->error_link());
  EXPECT_EQ(opened, GetErrorPageAddress("ZarnClientError7"));
}

TEST_F(StatusProgramTest, RestoreFilesOpensASelfPostingPageThatIsRemovedLater) {
  SetOptionAutoLogin(true);
  SetConfigured(true);
  std::string opened_mime, opened;
  ScopedLinkOpenerOverride opener([&](const std::string& mime, const std::string& target) {
    opened_mime = mime;
    opened = target;
    return true;
  });
  StartProgram();
  ClickOn(panel()->restore_button());
  EXPECT_EQ(opened_mime, "text/html");
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened, panel()->restore_page());
  EXPECT_EQ(opened.rfind(runtime_ + "/zarn", 0), 0u);  // in the user's private folder
  struct stat st {};
  ASSERT_EQ(stat(opened.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second press replaces the page.
  const std::string first = opened;
  ClickOn(panel()->restore_button());
  EXPECT_NE(opened, first);
  EXPECT_NE(::stat(first.c_str(), &st), 0);

  // Without a stored login the site's own page opens.
  SetConfigured(false);
  ClickOn(panel()->restore_button());
  EXPECT_EQ(opened, "https://www.zarnbackup.example/restore.html");
}

// A box's message, answered with OK.
class ExpectMessage : public wxExpectModalBase<wxGenericMessageDialog, ExpectMessage> {
 public:
  explicit ExpectMessage(std::string* message) : message_(message) {}

 protected:
  int OnInvoked(wxGenericMessageDialog* dialog) const override {
    *message_ = Utf8(dialog->GetMessage());
    return wxID_OK;
  }

 private:
  std::string* message_;
};

TEST_F(StatusProgramTest, ConfigureStartsTheRegisteredProgramOrSaysThereIsNone) {
  StartProgram(false);
  std::string message;
  wxTEST_DIALOG(ClickOn(panel()->configure_button()), ExpectMessage(&message));
  EXPECT_EQ(message, "The configuration program is not installed.");

  // Registered: it runs, and nothing is said.
  const std::string marker = install_.root().Under("configured");
  const std::string program = install_.root().Under("zarnconf.sh");
  {
    std::ofstream(program) << "#!/bin/sh\ntouch " << marker << "\n";
  }
  chmod(program.c_str(), 0755);
  ASSERT_TRUE(platform::WriteRegString(GetProductKeyPath(), "ConfigApplication",
                                       *platform::ToWindowsPath(program)));
  ClickOn(panel()->configure_button());
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(marker); }, 10000));
}

TEST_F(StatusProgramTest, HistoryWindowFirstOpensShowingEveryColumnOfBothLists) {
  StartProgram(false);
  ClickOn(panel()->history_button());
  HistoryFrame* history = program_->history_frame();
  ASSERT_NE(history, nullptr);
  wxListCtrl* runs = history->panel()->backup_list();
  wxListCtrl* files = history->panel()->details_list();
  EXPECT_TRUE(WaitFor([&] {
    return ShownWidth(runs) >= ColumnsWidth(runs) && ShownWidth(files) >= ColumnsWidth(files);
  }, 5000)) << "the lists show " << ShownWidth(runs) << " and " << ShownWidth(files)
            << " across for columns of " << ColumnsWidth(runs) << " and " << ColumnsWidth(files);
  // Room for several runs under the header.
  EXPECT_GE(runs->GetClientSize().y, 8 * runs->GetCharHeight());
}

TEST_F(StatusProgramTest, HistoryWindowSortsByTheClickedHeaderAndListsTheClickedRunsFilesWithWholePaths) {
  const int64_t now = std::time(nullptr);
  HistoryDetail file;
  file.path = "C:\\home\\ann\\Documents\\Letters\\report.doc";
  SeedHistory({{now - 900, now - 800, SERVER_QUOTA_EXCEEDED, 1, 10, {}},
               {now - 600, now - 500, 0, 1, 20, {file}},
               {now - 300, now - 200, RESULT_CANCELLED, 0, 0, {}}});
  StartProgram(false);
  ClickOn(panel()->history_button());
  HistoryFrame* history = program_->history_frame();
  ASSERT_TRUE(WaitFor([&] { return history->panel()->loads_done() > 0; }));
  BackupHistoryList* runs = history->panel()->backup_list();
  ASSERT_EQ(runs->GetItemCount(), 3);
  WaitFor([] { return false; }, 300);  // the window settles on the screen

  ClickAt(runs, ListHeaderRect(runs, 2).GetPosition() + wxPoint(10, 5));  // "Result"
  EXPECT_EQ(runs->GetListSortColumn(), 2);
  int success = -1;
  for (int i = 0; i < runs->GetItemCount(); ++i) {
    if (runs->GetItemText(i, 2) == "Success") success = i;
  }
  ASSERT_GE(success, 0);
  ClickRow(runs, success);
  ASSERT_TRUE(WaitFor([&] { return history->panel()->details().size() == 1; }));
  EXPECT_EQ(history->panel()->details()[0].path, file.path);
  // The Path column holds the whole path, and the window, opened fitted, still shows every
  // column.
  BackupDetailsList* files = history->panel()->details_list();
  const int path_width = files->GetTextExtent(files->GetItemText(0, BackupDetailsList::kPathColumn)).x;
  EXPECT_GT(path_width, files->FromDIP(150));
  EXPECT_GE(files->GetColumnWidth(BackupDetailsList::kPathColumn), path_width);
  EXPECT_TRUE(WaitFor([&] { return ShownWidth(files) >= ColumnsWidth(files); }, 5000))
      << ShownWidth(files) << " < " << ColumnsWidth(files);
}

// A file in a folder deeper than the screen is wide, with a long note: the window, opened
// fitted, still shows every column, the file's name whole; the folder and the note give up the
// room (shown shortened), no narrower than the list made them.
TEST_F(StatusProgramTest, HistoryWindowShowsEveryColumnWhenAFilesFolderIsWiderThanTheScreen) {
  const int64_t now = std::time(nullptr);
  HistoryDetail file;
  file.path = "C:\\home\\ann";
  for (int i = 0; i < 24; ++i) file.path += "\\Correspondence of 2026";
  file.path += "\\report.doc";
  file.flags = HISTORY_ENCODED | HISTORY_TRANSFERRED | HISTORY_BAD_PATCH | HISTORY_ALREADY_STORED;
  SeedHistory({{now - 600, now - 500, 0, 1, 20, {file}}});
  StartProgram(false);
  ClickOn(panel()->history_button());
  HistoryFrame* history = program_->history_frame();
  ASSERT_TRUE(WaitFor([&] { return history->panel()->loads_done() > 0; }));
  BackupHistoryList* runs = history->panel()->backup_list();
  ASSERT_EQ(runs->GetItemCount(), 1);
  WaitFor([] { return false; }, 300);  // the window settles on the screen
  ClickRow(runs, 0);
  ASSERT_TRUE(WaitFor([&] { return history->panel()->details().size() == 1; }));

  BackupDetailsList* files = history->panel()->details_list();
  auto text_width = [&](int column) { return files->GetTextExtent(files->GetItemText(0, column)).x; };
  EXPECT_GE(files->GetColumnWidth(BackupDetailsList::kFileColumn), text_width(BackupDetailsList::kFileColumn));
  EXPECT_LT(files->GetColumnWidth(BackupDetailsList::kPathColumn), text_width(BackupDetailsList::kPathColumn));
  EXPECT_GE(files->GetColumnWidth(BackupDetailsList::kPathColumn), files->FromDIP(150));
  EXPECT_GE(files->GetColumnWidth(BackupDetailsList::kOtherDetailsColumn), files->FromDIP(200));
  EXPECT_TRUE(WaitFor([&] { return ShownWidth(files) >= ColumnsWidth(files); }, 5000))
      << ShownWidth(files) << " < " << ColumnsWidth(files);
}

TEST_F(StatusProgramTest, HistoryWindowKeepsItsSize) {
  const int64_t now = std::time(nullptr);
  SeedHistory({{now - 600, now - 300, 0, 2, 20, {}}, {now - 200, now - 100, 0, 3, 30, {}}});
  SetHistoryWindowSize({800, 600});
  StartProgram(false);
  ClickOn(panel()->history_button());
  HistoryFrame* history = program_->history_frame();
  ASSERT_NE(history, nullptr);
  ASSERT_TRUE(WaitFor([&] { return history->panel()->loads_done() > 0; }));
  EXPECT_EQ(history->panel()->entries().size(), 2u);
  EXPECT_EQ(history->GetSize(), wxSize(800, 600));
  EXPECT_GE(history->GetMinSize().x, 400);
  history->SetSize(wxSize(700, 500));
  history->Close();
  EXPECT_EQ(program_->history_frame(), nullptr);
  EXPECT_EQ(GetHistoryWindowSize(), std::make_pair(700, 500));
}

}  // namespace
}  // namespace zarn::testing
