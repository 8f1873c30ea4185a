/*
 * Starts the status program. The crash handler, the log, the temp-file cleanup and the app name
 * come before the single-instance lock. Only the holder of that lock goes on to toolkit setup and
 * to the StatusProgram, whose shutdown callback leaves the main loop. OnExit stops the program
 * before destroying it.
 */
#include "app/status_app.h"

#include "brivane_status/status_frame.h"
#include "brivane_status/status_program.h"
#include "core/crash_dump.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/log_file.h"
#include "gui/wx_support.h"
#include "platform/single_instance.h"

namespace zarn {

StatusApp::StatusApp() = default;
StatusApp::~StatusApp() = default;

bool StatusApp::OnInit() {
  InstallCrashHandler(GetDataFilePath(7) + "\\zarnstat-1.6.4.6.dmp");
  OpenLogFile(LOG_MESSAGE);
  StatusProgram::CleanTempFiles();
  SetAppName(kStatusAppName);
  instance_ = StatusProgram::TakeInstanceLock();
  // When another instance holds the lock, returning false from OnInit ends the process before any
  // main loop runs.
  if (!instance_) return false;
  InstallToolkitSupport();
  // The status window only hides when closed; the program ends on the close command alone.
  SetExitOnFrameDelete(false);
  StatusProgram::Options options;
  options.on_shutdown = [this] { ExitMainLoop(); };
  program_ = std::make_unique<StatusProgram>(std::move(options));
  program_->Start();
  SetTopWindow(program_->status_frame());
  return true;
}

int StatusApp::OnExit() {
  // program_ is null when OnInit returned early. Otherwise Stop runs before the reset.
  if (program_) program_->Stop();
  program_.reset();
  return wxApp::OnExit();
}

}  // namespace zarn
