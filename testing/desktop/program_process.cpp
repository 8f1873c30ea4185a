/*
 * Starts a built program with fork and execv, finds its top-level window by process id and waits
 * for it to end. The destructor sends SIGTERM, waits 30 s, then sends SIGKILL. ended_ is shared by
 * WaitForExit and the destructor, so a process already reaped is neither signalled nor waited for
 * again.
 */
#include "program_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gui/testing/gui_test.h"

namespace zarn::testing {

ProgramProcess::ProgramProcess(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ == 0) {
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit skips the parent's copied atexit handlers and buffers.
    _exit(127);
  }
  // A failed fork counts as ended, so the destructor signals and waits for nothing.
  ended_ = pid_ < 0;
}

ProgramProcess::~ProgramProcess() {
  if (ended_) return;
  kill(pid_, SIGTERM);
  int status = 0;
  if (!WaitForExit(30000, &status)) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
}

platform::WindowHandle ProgramProcess::WaitForWindow(const std::string& window_class, int timeout_ms) {
  platform::WindowHandle found = 0;
  WaitFor([&] {
    for (const platform::TopLevelWindow& w : platform::ListTopLevelWindows()) {
      // A handle carries its process's id in its upper half.
      if (w.window_class == window_class && static_cast<pid_t>(w.handle >> 32) == pid_) found = w.handle;
    }
    return found != 0;
  }, timeout_ms);
  return found;
}

bool ProgramProcess::WaitForExit(int timeout_ms, int* status) {
  // WNOHANG makes each poll return at once, so WaitFor can keep running the event loop between
  // tries.
  if (!ended_) ended_ = WaitFor([&] { return waitpid(pid_, status, WNOHANG) == pid_; }, timeout_ms);
  return ended_;
}

}  // namespace zarn::testing
