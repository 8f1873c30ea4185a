// The main of every GUI test program: a wxApp that runs the tests on its first idle event. wx
// asserts become test failures; the process log goes to standard error.
#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/init.h>
#include <wx/log.h>

#include <cstring>
#include <string>

#include "gui/wx_support.h"

namespace {

class GuiTestApp : public wxApp {
 public:
  bool OnInit() override {
    zarn::InstallToolkitSupport();
    wxAssertHandler_t previous = wxSetAssertHandler(&GuiTestApp::OnAssert);
    (void)previous;
    SetExitOnFrameDelete(false);
    Bind(wxEVT_IDLE, &GuiTestApp::OnFirstIdle, this);
    return true;
  }
  int OnRun() override {
    wxApp::OnRun();
    return result_;
  }
  int OnExit() override { return result_; }

 private:
  static void OnAssert(const wxString& file, int line, const wxString& func, const wxString& cond,
                       const wxString& msg) {
    ADD_FAILURE_AT(file.utf8_string().c_str(), line)
        << "wx assert in " << func.utf8_string() << ": " << cond.utf8_string() << " "
        << msg.utf8_string();
  }
  void OnFirstIdle(wxIdleEvent&) {
    Unbind(wxEVT_IDLE, &GuiTestApp::OnFirstIdle, this);
    result_ = RUN_ALL_TESTS();
    ExitMainLoop();
  }
  int result_ = 1;
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    // Listing needs no display.
    if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0) return RUN_ALL_TESTS();
  }
  wxApp::SetInstance(new GuiTestApp);
  return wxEntry(argc, argv);
}
