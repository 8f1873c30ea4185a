// ConfigPipeListener: the configuration program's server of the config pipe
// ("\\.\pipe\zarnconfig"), on which the engine delivers login results. It serves one connection
// at a time and reads messages until the writer closes; a login result is handed to the
// callback (on the listener's thread), every other message is dropped. Only the engine, which
// runs as root, may deliver: a connection from any other process is closed unread and logged
// once. A pipe that cannot be made is tried again every 5 s. The listener stops (stop request
// and join) when destroyed. Create and destroy on one thread.
#pragma once

#include <functional>
#include <memory>

#include "brivane_configuration/login_result.h"
#include "core/worker_thread.h"

namespace zarn {

class ConfigPipeListener {
 public:
  static constexpr int64_t kRetryMs = 5000;

  explicit ConfigPipeListener(std::function<void(const LoginResult&)> on_result);
  ~ConfigPipeListener();
  ConfigPipeListener(const ConfigPipeListener&) = delete;
  ConfigPipeListener& operator=(const ConfigPipeListener&) = delete;

  void Start();
  void Stop();
  // True while the pipe is being served (for tests).
  bool listening() const { return listening_.load(); }

 private:
  void Run();

  std::function<void(const LoginResult&)> on_result_;
  std::atomic<bool> listening_{false};
  WorkerThread worker_;
};

}  // namespace zarn
