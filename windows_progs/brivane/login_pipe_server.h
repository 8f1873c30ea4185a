// The login pipe ("\\.\pipe\zarnlogin"): the configuration program hands over login requests
// (LoginPipeMessage); every other message is ignored. Requests are answered one at a time on
// the server's own thread, so a flood of them never multiplies threads.
#pragma once

#include <functional>
#include <memory>

#include "brivane/pipe_client_admission.h"
#include "core/pipe_message.h"
#include "core/worker_thread.h"

namespace zarn {

class LoginPipeServer {
 public:
  LoginPipeServer(std::function<void(const LoginPipeMessage&)> serve_login, PipeClientCheck admit);
  ~LoginPipeServer();
  LoginPipeServer(const LoginPipeServer&) = delete;
  LoginPipeServer& operator=(const LoginPipeServer&) = delete;

  bool Start();
  // Asks the server to stop and joins it; a login being answered is finished first.
  void Stop();

 private:
  void Run();

  std::function<void(const LoginPipeMessage&)> serve_login_;
  PipeClientCheck admit_;
  WorkerThread thread_;
};

}  // namespace zarn
