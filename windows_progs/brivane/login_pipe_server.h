// The login pipe ("\\.\pipe\zarnlogin"): the configuration program hands over login requests
// (LoginPipeMessage); every other message is ignored.
//
// Each client is read on a thread of its own (PipeClientPool: root and every user with nothing
// connected always get a place, beyond that kMaxClients places are shared and a user holds at
// most kPerUserClients; up to kPerUserWaiting more of one user, kWaitingClients in all, wait
// for a place, each at most kLoginRequestMs), within kLoginRequestMs for the whole connection
// and at most kLoginRequestFrames frames; a client beyond either limit is closed with the one
// warning "Dropped client of \\.\pipe\zarnlogin (user <uid>): <reason>" (counted per user and
// reason, as every line a member's client can cause: PipeClientPool). So no user can hold
// the pipe for another. The requests themselves are answered one at a time, in turn by user
// (UserTurns), so a flood of them never multiplies logins in flight; each goes to the hook with
// the uid the kernel names for its client, which is where the answer is to go.
#pragma once

#include <cstdint>
#include <functional>

#include "brivane/pipe_request_reader.h"
#include "core/pipe_client_admission.h"
#include "core/pipe_client_pool.h"
#include "core/pipe_message.h"

namespace zarn {

inline constexpr int64_t kLoginRequestMs = 10000;
inline constexpr int kLoginRequestFrames = 4;

class LoginPipeServer {
 public:
  static constexpr int kMaxClients = 16;
  static constexpr int kPerUserClients = 4;
  static constexpr int kPerUserWaiting = 4;
  static constexpr int kWaitingClients = 16;

  // Answers one request for the user requester_uid.
  using ServeLogin = std::function<void(const LoginPipeMessage& request, uint32_t requester_uid)>;

  LoginPipeServer(ServeLogin serve_login, PipeClientCheck admit,
                  PipeRequestReader::Limits limits = {kLoginRequestMs, kLoginRequestFrames});
  ~LoginPipeServer();
  LoginPipeServer(const LoginPipeServer&) = delete;
  LoginPipeServer& operator=(const LoginPipeServer&) = delete;

  bool Start();
  // Asks the server to stop and joins it; a login being answered is finished first.
  void Stop();
  PipeClientPool& pool() { return pool_; }

 private:
  void ServeClient(platform::PipeConnection& client, const platform::PeerCredentials& peer);

  const ServeLogin serve_login_;
  const PipeRequestReader::Limits limits_;
  UserTurns turns_;
  PipeClientPool pool_;
};

}  // namespace zarn
