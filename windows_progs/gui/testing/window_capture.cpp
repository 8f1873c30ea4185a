#include "gui/testing/window_capture.h"

#include <wx/dialog.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include <chrono>
#include <cstdio>

#include "gui/testing/gui_test.h"
#include "gui/wx_support.h"

namespace zarn::testing {

bool CaptureWindow(wxTopLevelWindow* window, const std::string& folder, const std::string& name) {
  wxUIActionSimulator().MouseMove(0, 0);  // no hover colours in the picture
  window->Raise();
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
  WaitFor([&] { return std::chrono::steady_clock::now() > until; });
  const std::string file = folder + "/" + name + ".png";
  const wxString command = wxString::Format("import -window \"%s\" \"%s\"", window->GetTitle(), Wx(file));
  const long code = wxExecute(command, wxEXEC_SYNC | wxEXEC_NODISABLE);
  std::printf("%s %s\n", code == 0 ? "saved" : "FAILED", file.c_str());
  return code == 0;
}

bool CaptureDialog(wxDialog* dialog, const std::string& folder, const std::string& name) {
  dialog->Show();
  const bool ok = CaptureWindow(dialog, folder, name);
  dialog->Destroy();
  FlushEvents();
  return ok;
}

}  // namespace zarn::testing
