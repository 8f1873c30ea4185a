/*
 * Saves screenshots by running the external import command on a window title. CaptureWindow raises
 * the window and keeps the loop turning 600 ms before saving. CaptureModal arms a one-shot timer
 * that fires inside the modal loop that show() starts, saves, then sends Escape. CaptureDialog
 * shows, captures, destroys and flushes.
 */
#include "gui/testing/window_capture.h"

#include <wx/dialog.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>

#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"

namespace zarn::testing {

bool SaveScreen(const wxString& what, const std::string& folder, const std::string& name) {
  const std::string file = folder + "/" + name + ".png";
  // wxEXEC_SYNC waits until import exits and wxEXEC_NODISABLE leaves the application's windows
  // enabled meanwhile; only exit code 0 counts as saved.
  const long code = wxExecute("import " + what + " \"" + Wx(file) + "\"", wxEXEC_SYNC | wxEXEC_NODISABLE);
  std::printf("%s %s\n", code == 0 ? "saved" : "FAILED", file.c_str());
  return code == 0;
}

bool CaptureWindow(wxTopLevelWindow* window, const std::string& folder, const std::string& name) {
  wxUIActionSimulator().MouseMove(0, 0);  // no hover colours in the picture
  window->Raise();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  WaitFor([&] { return std::chrono::steady_clock::now() > until; });
  return SaveScreen("-window \"" + window->GetTitle() + "\"", folder, name);
}

bool CaptureModal(const std::function<void()>& show, const wxString& title, const std::string& folder,
                  const std::string& name) {
  bool ok = false;
  wxTimer timer;
  timer.Bind(wxEVT_TIMER, [&](wxTimerEvent&) {
    ok = SaveScreen("-window \"" + title + "\"", folder, name);
    wxUIActionSimulator().Char(WXK_ESCAPE);
  });
  // Armed before show() because show() returns only after the modal window closes; 1200 ms lets
  // that window appear first.
  timer.StartOnce(1200);
  show();
  return ok;
}

bool CaptureDialog(wxDialog* dialog, const std::string& folder, const std::string& name) {
  dialog->Show();
  const bool ok = CaptureWindow(dialog, folder, name);
  dialog->Destroy();
  FlushEvents();
  return ok;
}

}  // namespace zarn::testing
