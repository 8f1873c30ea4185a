// StatusApp: the status program "zarnstat": one instance per user, no arguments. It installs the
// crash handler and the log, cleans what an earlier run left in the user's temporary folder, and
// runs the StatusProgram until the installer's close command ends it.
#pragma once

#include <memory>

#include <wx/app.h>

namespace zarn {

namespace platform {
class SingleInstanceLock;
}
class StatusProgram;

class StatusApp : public wxApp {
 public:
  StatusApp();
  ~StatusApp() override;
  bool OnInit() override;
  int OnExit() override;

 private:
  std::unique_ptr<platform::SingleInstanceLock> instance_;
  std::unique_ptr<StatusProgram> program_;
};

}  // namespace zarn
