// status_screenshots: opens every window, dialog and state of the status program and saves a
// picture of each with ImageMagick's import. It runs the program against the real engine in the
// sandbox that scripts/screenshots.sh sets up: two real backups (one over the quota) give the
// status window its states; progress states are fed to the window as the status pipe would. The
// history window shows a canned week of a user's backups, with the paths a user's machine has
// (the real runs' files lie below the temporary root).
//
//   status_screenshots OUTPUT_FOLDER      (the account's password is the first line of stdin)
#include <wx/app.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listctrl.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "brivane_status/about_dialog.h"
#include "brivane_status/alert_dialog.h"
#include "brivane_status/history_frame.h"
#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "brivane_status/status_program.h"
#include "brivane_status/update_dialog.h"
#include "core/history_detail.h"
#include "core/install_paths.h"
#include "core/history_detail.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "engine_session.h"
#include "gui/history_lists.h"
#include "gui/history_panel.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/scripted_app.h"
#include "gui/testing/window_capture.h"
#include "gui/wx_support.h"
#include "platform/registry.h"
#include "platform/windows_path.h"
#include "support/history_seed.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::FlushEvents;
using testing::WaitFor;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// A week of a user's backups, the newest a minute ago over the quota; the day before's run, which
// the picture selects, sent a few files of a home.
std::vector<testing::SeedRun> CannedHistory(int64_t now) {
  auto file = [](const std::string& posix, uint32_t flags, int64_t size, int64_t prepare_ms,
                 int64_t send_ms) {
    HistoryDetail d;
    d.path = platform::ToWindowsPath(posix).value_or("");
    d.flags = flags;
    d.file_size = size;
    d.patch_size = size;
    d.prepare_time = prepare_ms;
    d.send_time = send_ms;
    return d;
  };
  const uint32_t sent = HISTORY_ENCODED | HISTORY_TRANSFERRED;
  const std::string home = "/home/demo/";
  const int64_t day = 24 * 3600;
  std::vector<testing::SeedRun> runs;
  runs.push_back({now - 6 * day, now - 6 * day + 1260, 0, 3, 184 << 20,
                  {file(home + "Pictures/2026/holiday.jpg", sent, 96 << 20, 41000, 610000),
                   file(home + "Music/Concert recording.ogg", sent, 84 << 20, 38000, 590000),
                   file(home + "Documents/taxes/return 2025.pdf", sent, 4 << 20, 1900, 31000)}});
  runs.push_back({now - 3 * day, now - 3 * day + 95, 0, 2, 610 << 10,
                  {file(home + "Documents/letters/to the landlord.odt", sent, 310 << 10, 300, 5200),
                   file(home + "Desktop/todo.txt", sent, 300 << 10, 120, 4900)}});
  runs.push_back({now - 2 * day, now - 2 * day + 40, RESULT_CANCELLED, 0, 0, {}});
  runs.push_back({now - day, now - day + 22, 0, 5, 3 << 20,
                  {file(home + "Documents/reports/quarterly.ods", sent, 40000, 200, 380),
                   file(home + "Documents/notes.txt", sent | HISTORY_PATCH, 4096, 20, 90),
                   file(home + "Pictures/garden.jpg", sent, 2 << 20, 1400, 16000),
                   file(home + "Documents/reports/Meeting 10:30.txt", sent, 2000, 10, 60),
                   file(home + "Music/birdsong.ogg", HISTORY_ENCODED | HISTORY_ALREADY_STORED,
                        900 << 10, 600, 0)}});
  runs.push_back({now - 60, now - 58, SERVER_QUOTA_EXCEEDED, 1, 3 << 20,
                  {file(home + "Videos/holiday.mp4", HISTORY_ENCODED, 3 << 20, 2100, 0)}});
  return runs;
}

class ScreenshotApp : public testing::ScriptedApp {
 protected:
  bool Capture(wxTopLevelWindow* window, const std::string& name) {
    return testing::CaptureWindow(window, arguments().at(0), name);
  }
  bool CaptureDialog(wxDialog* dialog, const std::string& name) {
    return testing::CaptureDialog(dialog, arguments().at(0), name);
  }
  bool Backup(ProgressPanel* p) {
    WaitFor([&] { return p->start_button()->IsEnabled(); }, 60000);
    testing::ClickOn(p->start_button());
    return WaitFor([&] { return p->transfer().backup_running; }, 30000) &&
           WaitFor([&] { return !p->transfer().backup_running; }, 120000);
  }

  bool Script() override {
    if (arguments().empty()) return false;
    const std::string sample = Env("ZARN_ROOT") + "/home/demo/Documents";
    if (!demo::WriteTree(sample, {{"notes.txt", "Call the plumber on Tuesday.\n"},
                                  {"reports/quarterly.txt", demo::PseudoRandom(40000, 3)},
                                  {"reports/Meeting 10:30.txt", "Agenda: the garden.\n"},
                                  {"photos/garden.jpg", demo::PseudoRandom(200000, 4)}}) ||
        !demo::ConfigureEngine(Env("ZARN_SHOTS_USER"), secret(), demo::WindowsForm(sample)))
      return false;
    SetOptionNotify(true);
    SetOptionQuotaWarn(false);  // the alert is pictured on its own below
    SetCacheQuota(1024 * 1024);
    SetCacheQuotaUsed(0);
    SetCacheQuotaUsedTime(std::time(nullptr));  // as a login reports it
    StatusProgram::Options options;
    program_ = std::make_unique<StatusProgram>(std::move(options));
    program_->Start();
    program_->ShowStatusWindow();
    StatusFrame* frame = program_->status_frame();
    ProgressPanel* p = frame->panel();
    if (!WaitFor([&] { return !p->state().connecting && !p->state().service_failed; }, 60000)) return false;
    bool ok = Backup(p);
    p->Tick();
    ok = Capture(frame, "status_idle") && ok;

    // Backing up: what the status pipe says in the middle of a run.
    auto notice = [&](uint32_t code, int64_t amount = 0, const std::string& text = "", int32_t ms = 0) {
      p->OnPipeMessage(PipeMessage(code, 0, amount, ms, text));
    };
    // The engine names the file at work by its last name, in Windows form.
    const std::string photo = "garden.jpg";
    notice(MSG_BACKUP_START);
    notice(MSG_BACKUP_TOTAL, 48 << 20);
    notice(MSG_PREPARE_FILE, 0, platform::ToWindowsName("Meeting 10:30.txt"));
    for (int i = 0; i < 12; ++i) {
      notice(MSG_PREPARE_PROGRESS, 2 << 20);
      notice(MSG_SEND_PROGRESS, 1 << 20, "", 400);
      std::this_thread::sleep_for(std::chrono::milliseconds(120));
      for (int t = 0; t < 4; ++t) p->Tick();
    }
    notice(MSG_SEND_FILE, 0, photo);
    p->Tick();
    ok = Capture(frame, "status_backing_up") && ok;
    notice(MSG_BACKUP_STOP, 0);

    // Restoring.
    notice(MSG_RESTORE_START);
    notice(MSG_RESTORE_TOTAL, 6 << 20);
    notice(MSG_RESTORE_FILE, 0, photo);
    for (int i = 0; i < 8; ++i) {
      notice(MSG_RESTORE_PROGRESS, 512 << 10);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      for (int t = 0; t < 4; ++t) p->Tick();
    }
    ok = Capture(frame, "status_restoring") && ok;
    notice(MSG_RESTORE_STOP, 0);

    // A real run over the quota: the error with its link.
    demo::WriteFile(fs::path(sample) / "video/holiday.mp4", demo::PseudoRandom(3 << 20, 5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ok = Backup(p) && ok;
    WaitFor([&] { return p->state().last_result != 0; }, 10000);
    p->Tick();
    ok = Capture(frame, "status_error_link") && ok;

    // A run that left a file out, as the history records it: the line that names the log, whose
    // path is longer than the window is wide, above the error link.
    HistoryDetail locked;
    locked.path = demo::WindowsForm(sample) + "\\notes.txt";
    locked.flags = HISTORY_FULL_FILE | HISTORY_FAILED;
    const int64_t now = std::time(nullptr);
    testing::SeedHistory({{now, now + 1, RESULT_OPEN_FAILED, 4, 240000, {locked}}});
    const int summaries = p->summaries_done();
    p->UpdateLastBackupSummary();
    WaitFor([&] { return p->summaries_done() > summaries; }, 10000);
    p->Tick();
    ok = Capture(frame, "status_left_out") && ok;

    // Where no configuration program is registered (the sandbox registers one: its registration
    // is taken away here), Configure says so.
    ok = platform::WriteRegString(GetProductKeyPath(), "ConfigApplication", "") && ok;
    ok = testing::CaptureModal([&] { testing::ClickOn(p->configure_button()); }, "Zarn Remote Backup",
                               arguments().at(0), "configure_missing") && ok;
    ok = CaptureDialog(new AlertDialog(p, AlertDialog::kOverQuota), "alert_quota") && ok;
    ok = CaptureDialog(new AlertDialog(p, AlertDialog::kOverdue), "alert_overdue") && ok;
    ok = CaptureDialog(new UpdateDialog(p), "update_prompt") && ok;
    ok = CaptureDialog(new AboutDialog(frame), "about") && ok;

    testing::ReplaceHistory(CannedHistory(std::time(nullptr)));
    program_->ShowHistoryWindow();
    HistoryFrame* history = program_->history_frame();  // as it first opens: fitted
    WaitFor([&] { return history->panel()->loads_done() > 0; }, 10000);
    BackupHistoryList* runs = history->panel()->backup_list();
    for (int i = 0; i < runs->GetItemCount(); ++i) {
      if (runs->GetItemText(i, 2) == "Success") {  // the newest successful run
        runs->SetItemState(i, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        break;
      }
    }
    WaitFor([&] { return history->panel()->detail_loads_done() > 0; }, 10000);
    ok = Capture(history, "history") && ok;

    program_->Stop();
    program_.reset();
    FlushEvents();
    return ok;
  }

  std::unique_ptr<StatusProgram> program_;
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ScreenshotApp);
