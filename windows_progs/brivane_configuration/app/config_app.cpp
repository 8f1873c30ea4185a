/*
 * Starts the configuration program: crash handler and log first, then a per-user single-instance
 * lock, toolkit set-up and the ConfigProgram, whose fatal callback ends the main loop. A second
 * instance brings the first one forward and quits.
 */
#include "app/config_app.h"

#include <cstdlib>
#include <ctime>

#include <wx/tooltip.h>

#include "brivane_configuration/config_program.h"
#include "core/black_list.h"
#include "core/crash_dump.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/log_file.h"
#include "gui/wx_support.h"
#include "platform/single_instance.h"

namespace zarn {

ConfigApp::ConfigApp() = default;
ConfigApp::~ConfigApp() = default;

bool ConfigApp::OnInit() {
  InstallCrashHandler(GetDataFilePath(7) + "\\zarnconf-1.6.4.6.dmp");
  OpenLogFile(LOG_MESSAGE);
  SetAppName(kConfigAppName);
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  instance_ = platform::SingleInstanceLock::Acquire(kConfigAppName);
  // When OnInit returns false, the application exits without running the main loop.
  if (!instance_) {
    RaiseFirstInstance();
    LogError("Zarn Configuration is already running.");
    return false;
  }
  InstallToolkitSupport();
  wxToolTip::SetDelay(1500);
  ConfigProgram::Options options;
  options.on_fatal = [this] { ExitMainLoop(); };
  program_ = std::make_unique<ConfigProgram>(std::move(options));
  // A failed start still calls Stop, so a partly started program is torn down before exit.
  if (program_->Start()) return true;
  program_->Stop();
  return false;
}

int ConfigApp::OnExit() {
  // Stop runs before the program is destroyed.
  if (program_) program_->Stop();
  program_.reset();
  return wxApp::OnExit();
}

}  // namespace zarn
