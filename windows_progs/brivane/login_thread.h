// Answers a login request from the configuration program: asks the web server for the machine's
// information (quota, encryption type) and the data server for the space used, and delivers one
// LoginResultPipeMessage on the config pipe, which the configuration program serves.
//
// The login pipe server answers requests one at a time on its own thread, so a LoginThread runs
// on the caller's thread; a flood of requests never starts a thread each. Server calls end with
// RESULT_CANCELLED when the calling thread is asked to stop (the engine is shutting down).
// The password is kept only in memory and never logged.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/pipe_message.h"
#include "platform/named_pipe.h"

namespace zarn {

class ServerConnection;

// Whether the server of the config pipe may receive a login result: root or a member of group
// "zarn" (the configuration program runs as the user, not as root).
using ConfigPipeServerCheck = std::function<bool(platform::PipeConnection&)>;

class LoginThread {
 public:
  LoginThread(std::string user_name, std::string password, std::string machine_id);
  explicit LoginThread(const LoginPipeMessage& request);
  LoginThread(const LoginThread&) = delete;
  LoginThread& operator=(const LoginThread&) = delete;

  // Logs in through the servers of the settings (ServerConnection::FromSettings) and sends the
  // answer with SendLoginResult.
  void Run(const ConfigPipeServerCheck& config_server_check = platform::PeerIsRootOrZarnMember);

  // The answer for this request, asked of the given servers:
  //   GetMachineInfo fails with RESULT_BAD_REPLY: logged, (RESULT_BAD_REPLY, 0, 0, 2);
  //   any other failure code c: (c, 0, 0, 2);
  //   quota -1 (the account has none): (0, -1, 0, encryption type), space used not asked;
  //   otherwise GetSpaceUsed: on failure (its code, 0, 0, 2), else (0, quota, used, type).
  std::unique_ptr<LoginResultPipeMessage> Login(ServerConnection& connection) const;

 private:
  std::string user_name_;
  std::string password_;
  std::string machine_id_;
};

// Delivers message on the config pipe ("\\.\pipe\zarnconfig") and consumes it. Up to five
// attempts 5 ms apart (on the process clock): open the pipe, check its server, write the
// message. True when one attempt wrote it. When every attempt fails the message is dropped:
// nothing is logged (the configuration program has usually just closed), except a server that
// fails the check, which is logged once.
bool SendLoginResult(std::unique_ptr<PipeMessageBase> message,
                     const ConfigPipeServerCheck& server_check = platform::PeerIsRootOrZarnMember);

// The engine's login hook: LoginThread(request).Run().
void ServeLoginRequest(const LoginPipeMessage& request);

}  // namespace zarn
