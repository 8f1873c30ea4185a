// shell_screenshots: pictures of the extension's context menu, versions dialog (a file and a
// folder), its questions and folder browser, and the progress window, with canned data, saved
// with ImageMagick's import for a person to review.
//
//   shell_screenshots OUTPUT_FOLDER     (under ZARN_ROOT, a temporary root)
#include <wx/app.h>
#include <wx/frame.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "brivane_shell/folder_browser_dialog.h"
#include "brivane_shell/host/host_menu.h"
#include "brivane_shell/menu_bitmaps.h"
#include "brivane_shell/restore_dialog.h"
#include "brivane_shell/restore_dialog_model.h"
#include "brivane_shell/restore_progress_window.h"
#include "brivane_shell/selection_model.h"
#include "gui/testing/gui_test.h"
#include "gui/testing/window_capture.h"
#include "gui/wx_support.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;
using testing::WaitFor;

// Builds one version line of the manifest text from a backup time and a size, as colon-separated
// fields. The second field is that time less 3600, 40 'b' characters fill a fixed-width field, and
// the size appears twice. For example, Version(1797400000, 48000) gives
// "1797400000:1797396400:0:48000:-1:" followed by the b's and then ":48000:40".
std::string Version(uint32_t backup_time, int64_t size) {
  return std::to_string(backup_time) + ":" + std::to_string(backup_time - 3600) + ":0:" +
         std::to_string(size) + ":-1:" + std::string(40, 'b') + ":" + std::to_string(size) + ":40";
}

class ShotsApp : public wxApp {
 public:
  // The output folder must be argv[1]; without it, returning false ends the app before any loop
  // runs. CallAfter queues Run so it starts only once the main loop is running.
  // SetExitOnFrameDelete(false) keeps that loop alive while Run creates and destroys its own
  // frames and dialogs.
  bool OnInit() override {
    if (argc < 2) return false;
    out_ = Utf8(argv[1]);
    InstallToolkitSupport();
    SetExitOnFrameDelete(false);
    CallAfter([this] {
      status_ = Run() ? 0 : 1;
      ExitMainLoop();
    });
    return true;
  }
  // Returns Run's outcome instead of the loop's own code. status_ starts at 1, so the process
  // reports failure unless Run finished and every capture succeeded.
  int OnRun() override {
    wxApp::OnRun();
    return status_;
  }

 private:
  // Waits through WaitFor until ms milliseconds have passed, giving windows time to appear before
  // the next step.
  void Settle(int ms = 600) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    WaitFor([&] { return std::chrono::steady_clock::now() > until; });
  }
  bool Import(const wxString& what, const std::string& name) { return testing::SaveScreen(what, out_, name); }
  bool Capture(wxTopLevelWindow* window, const std::string& name) {
    return testing::CaptureWindow(window, out_, name);
  }
  bool CaptureModal(const std::function<void()>& show, const wxString& title, const std::string& name) {
    return testing::CaptureModal(show, title, out_, name);
  }

  bool Run() {
    const std::string home = platform::UnderRoot("home/alice/Documents");
    fs::create_directories(home + "/Reports");
    const std::string docs = *platform::ToWindowsPath(home);
    const std::string report = docs + "\\Reports\\Quarterly report.odt";
    // The canned manifest has a USER section and a FILES section. Each path is followed by its
    // version lines, and a blank line ends the entry. The report gets six versions, Budget.ods
    // one, and simple.map six versions of size 1.
    std::string text = "USER\n_hash|x\n\n\nFILES\n" + report + "\n";
    const uint32_t t0 = 1797400000;
    // Each version is three days plus 4000 s after the one before and 5300 bytes larger. For
    // example, i = 2 gives time t0 + 526400 and size 58600.
    for (int i = 0; i < 6; ++i) text += Version(t0 + i * 86400 * 3 + i * 4000, 48000 + i * 5300) + "\n";
    text += "\n" + docs + "\\Reports\\Budget.ods\n" + Version(t0, 9000) + "\n\nsimple.map\n";
    for (int i = 0; i < 6; ++i) text += Version(t0 + i * 86400 * 3 + i * 4000, 1) + "\n";
    text += "\n";
    ManifestRef manifest = std::make_shared<const CachedManifest>(ParseManifest(text));
    bool ok = true;

    // The context menu as the host pops it up.
    {
      // The frame anchors the popup. PopupMenu blocks until the menu closes, so the one-shot timer
      // started before it takes the picture and then sends Escape to close the menu.
      auto* anchor = new wxFrame(nullptr, wxID_ANY, "Zarn menu", wxPoint(200, 200), wxSize(420, 160));
      anchor->Show();
      Settle(300);
      HostMenu menu;
      menu.InsertString(0, 100, "Open");
      menu.InsertString(1, 101, "Copy");
      menu.InsertSeparator(2);
      menu.InsertString(3, 1, "Restore Previous Version");
      const com::MenuBitmap* picture = GetMenuBitmap(kMenuPictureId, menu.BackgroundColour(), menu.CheckMarkSize());
      menu.SetItemBitmaps(3, picture, picture);
      std::unique_ptr<wxMenu> shown(menu.MakeMenu());
      wxTimer timer;
      timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
        // The root window is captured in physical pixels; the window's place is in logical ones.
        const double scale = anchor->GetContentScaleFactor();
        const wxPoint at = anchor->ClientToScreen(wxPoint(0, 0));
        // Crops a 320x150 logical area at the frame's client origin, scaled to physical pixels.
        // With scale 2 and origin (200, 230), this gives "-crop 640x300+400+460".
        ok = Import(wxString::Format("-window root -crop %dx%d+%d+%d", wxRound(320 * scale),
                                     wxRound(150 * scale), wxRound(at.x * scale), wxRound(at.y * scale)),
                    "shell_context_menu") && ok;
        wxUIActionSimulator().Char(WXK_ESCAPE);
      });
      timer.StartOnce(1200);
      anchor->PopupMenu(shown.get(), wxPoint(10, 10));
      anchor->Destroy();
    }

    RestoreJob file_job{{report}, manifest, 1, false, "Quarterly report.odt"};
    RestoreVersionsDialog* file = StartRestoreDialog(file_job);
    ok = Capture(file, "shell_versions_file") && ok;
    ok = CaptureModal([&] {
      wxMessageDialog(file, Wx(OverwriteQuestion(true)), kProductCaption,
                      wxYES_NO | wxCANCEL | wxICON_QUESTION).ShowModal();
    }, kProductCaption, "shell_question_overwrite") && ok;
    ok = CaptureModal([&] {
      wxMessageDialog(file, Wx(RequestNotTakenText(RestoreRequestAnswer::kRefused)), kProductCaption,
                      wxOK | wxICON_ERROR).ShowModal();
    }, kProductCaption, "shell_request_refused") && ok;
    // Copy To's save dialog, fitted to the screen however large GTK's chooser would open.
    wxWeakRef<RestoreVersionsDialog> file_alive(file);
    ok = CaptureModal([&] {
      // Hands a button event for Copy straight to the button, as a click would, so CaptureModal
      // can catch the save dialog that opens.
      wxCommandEvent copy(wxEVT_BUTTON, file->copy_button()->GetId());
      copy.SetEventObject(file->copy_button());
      file->copy_button()->HandleWindowEvent(copy);
    }, WxTr("Restore File As"), "shell_restore_file_as") && ok;
    if (file_alive) file->Destroy();  // Cancel in the save dialog closes it already

    RestoreJob folder_job{{docs + "\\Reports\\"}, manifest, 1, true, "Reports"};
    RestoreVersionsDialog* folder = StartRestoreDialog(folder_job);
    // Waits until the folder dialog has finished listing, so the picture shows its full contents.
    WaitFor([&] { return !folder->listing(); });
    ok = Capture(folder, "shell_versions_folder") && ok;
    ok = CaptureModal([&] {
      wxMessageDialog(folder, Wx(ExistingItemsQuestion()), kProductCaption,
                      wxYES_NO | wxCANCEL | wxICON_QUESTION).ShowModal();
    }, kProductCaption, "shell_question_existing") && ok;
    ok = CaptureModal([&] {
      FolderBrowserDialog browse(folder, WxTr("Select a folder to save your restored files in."));
      browse.SetPath(Wx(home));
      browse.ShowModal();
    }, "Browse For Folder", "shell_folder_browser") && ok;
    // Three files at once, with no version to pick. Notes.txt has no entry in the canned manifest.
    RestoreJob several{{report, docs + "\\Reports\\Budget.ods", docs + "\\Reports\\Notes.txt"},
                       manifest, -1, false, ""};
    folder->Destroy();
    RestoreVersionsDialog* mixed = StartRestoreDialog(several);
    WaitFor([&] { return !mixed->listing(); });
    ok = Capture(mixed, "shell_versions_several") && ok;
    mixed->Destroy();

    RestoreProgressWindow* progress = ShowRestoreProgress();
    // Replays what a restore would send: a 96 MiB total, then forty 1 MiB steps 100 ms apart. The
    // picture shows 40 of 96 MiB done.
    auto feed = [](std::unique_ptr<PipeMessageBase> m) { DeliverToProgressWindow(std::move(m)); };
    feed(std::make_unique<PipeMessage>(MSG_RESTORE_START));
    feed(std::make_unique<PipeMessage>(MSG_RESTORE_TOTAL, int64_t{96} << 20));
    feed(std::make_unique<PipeMessage>(MSG_RESTORE_FILE, std::string("Quarterly report.odt")));
    for (int i = 0; i < 40; ++i) {
      feed(std::make_unique<PipeMessage>(MSG_RESTORE_PROGRESS, int64_t{1} << 20));
      Settle(100);
    }
    // Captures only after the progress window is shown.
    WaitFor([&] { return progress->IsShown(); });
    ok = Capture(progress, "shell_progress") && ok;
    progress->Destroy();
    // Gives the pending Destroy 200 ms before Run returns and the loop is told to exit.
    Settle(200);
    return ok;
  }

  std::string out_;
  // Starts as failure, so an early exit from the loop reports an error.
  int status_ = 1;
};

}  // namespace
}  // namespace zarn

wxIMPLEMENT_APP(zarn::ShotsApp);
