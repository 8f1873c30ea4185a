/*
 * Collects the arguments and the first line of standard input, then queues Script() to run once
 * the loop turns; OnRun returns its status.
 */
#include "gui/testing/scripted_app.h"

#include <iostream>

#include "gui/wx_support.h"

namespace zarn::testing {

bool ScriptedApp::OnInit() {
  for (int i = 1; i < argc; ++i) arguments_.push_back(Utf8(argv[i]));
  std::getline(std::cin, secret_);
  InstallToolkitSupport();
  SetExitOnFrameDelete(false);
  CallAfter([this] {
    status_ = Script() ? 0 : 1;
    ExitMainLoop();
  });
  return true;
}

int ScriptedApp::OnRun() {
  wxApp::OnRun();
  return status_;
}

}  // namespace zarn::testing
