// A program of the build started by the test as a user starts it (no arguments unless given),
// with the test's environment. Ended (SIGTERM, then waited for) when the object goes, if it still
// runs, so that a failing check leaves nothing behind. The waits run the GUI's event loop
// (WaitFor). GUI thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/window_messages.h"

namespace zarn::testing {

class ProgramProcess {
 public:
  explicit ProgramProcess(const std::string& path, const std::vector<std::string>& args = {});
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The program's top-level window of that class, as window messages list it; 0 when none came
  // within timeout_ms.
  platform::WindowHandle WaitForWindow(const std::string& window_class, int timeout_ms);
  // True once the program has ended (within timeout_ms), with its waitpid status in *status.
  bool WaitForExit(int timeout_ms, int* status);

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace zarn::testing
