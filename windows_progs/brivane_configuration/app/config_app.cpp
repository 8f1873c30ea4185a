#include "app/config_app.h"

#include "core/crash_dump.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/log_file.h"
#include "gui/wx_support.h"

namespace zarn {

ConfigApp::ConfigApp() = default;
ConfigApp::~ConfigApp() = default;

bool ConfigApp::OnInit() {
  InstallCrashHandler(GetDataFilePath(7) + "\\zarnconf-1.6.4.6.dmp");
  OpenLogFile(LOG_MESSAGE);
  SetAppName("Zarn Configuration");
  InstallToolkitSupport();
  return false;
}

int ConfigApp::OnExit() { return wxApp::OnExit(); }

}  // namespace zarn
