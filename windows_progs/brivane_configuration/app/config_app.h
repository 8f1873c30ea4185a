// ConfigApp: the configuration program "zarnconf": one instance per user, no arguments. It
// installs the crash handler and the log and runs the ConfigProgram: the set-up wizard when the
// program is not configured yet, else the start-up splash that leads to the main window.
#pragma once

#include <memory>

#include <wx/app.h>

namespace zarn::platform {
class SingleInstanceLock;
}

namespace zarn {

class ConfigProgram;

class ConfigApp : public wxApp {
 public:
  ConfigApp();
  ~ConfigApp() override;
  bool OnInit() override;
  int OnExit() override;

 private:
  std::unique_ptr<platform::SingleInstanceLock> instance_;
  std::unique_ptr<ConfigProgram> program_;
};

}  // namespace zarn
