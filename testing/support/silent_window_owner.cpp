#include "support/silent_window_owner.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "platform/window_messages.h"

namespace zarn::testing {

SilentWindowOwner::SilentWindowOwner(const std::string& window_class, const std::string& title,
                                     std::optional<uint32_t> uid) {
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    if (uid && (setgroups(0, nullptr) != 0 || setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(1);
    auto server = platform::WindowMessageServer::Start(
        [](platform::WindowHandle, uint32_t, uint64_t, int64_t, const std::function<bool()>& stop) {
          while (!stop()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return false;
        });
    if (!server) _exit(2);
    server->Register(window_class, title);
    if (write(ready[1], "r", 1) != 1) _exit(3);
    while (true) pause();
  }
  close(ready[1]);
  char byte = 0;
  serving_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
  close(ready[0]);
}

SilentWindowOwner::~SilentWindowOwner() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace zarn::testing
