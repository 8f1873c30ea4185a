// Answers a login request from the configuration program: asks the web server for the machine's
// information (quota, encryption type) and the data server for the space used, and delivers one
// LoginResultPipeMessage on the config pipe of the user who asked, which that user's
// configuration program serves.
//
// The login pipe server answers requests one at a time, so a LoginThread runs on the caller's
// thread; a flood of requests never starts a thread each. Server calls end with
// RESULT_CANCELLED when the calling thread is asked to stop (the engine is shutting down).
// The password is kept only in memory and never logged. A requester can ask again and again:
// the lines a request causes go through LogCounted (counted per user on the pipe's threads).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/pipe_message.h"
#include "platform/named_pipe.h"

namespace zarn {

class ServerConnection;

class LoginThread {
 public:
  // requester_uid: the user who asked (what the kernel says of the login pipe's client).
  LoginThread(std::string user_name, std::string password, std::string machine_id,
              uint32_t requester_uid);
  LoginThread(const LoginPipeMessage& request, uint32_t requester_uid);
  LoginThread(const LoginThread&) = delete;
  LoginThread& operator=(const LoginThread&) = delete;

  // Logs in through the servers of the settings (ServerConnection::FromSettings) and sends the
  // answer to the requester with SendLoginResult.
  void Run();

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
  uint32_t requester_uid_;
};

// Delivers message on the config pipe ("\\.\pipe\zarnconfig") of the user requester_uid and
// consumes it. Up to five attempts 5 ms apart (on the process clock): open that user's pipe
// (platform::OpenUserPipe), check that its server runs as that user, write the message. True when
// one attempt wrote it. When every attempt fails the message is dropped: nothing is logged (the
// configuration program has usually just closed), except a server of another user, which is
// logged once.
bool SendLoginResult(std::unique_ptr<PipeMessageBase> message, uint32_t requester_uid);

// The engine's login hook: LoginThread(request, requester_uid).Run().
void ServeLoginRequest(const LoginPipeMessage& request, uint32_t requester_uid);

}  // namespace zarn
