// The restore pipe ("\\.\pipe\zarnrestore"): how a user's program hands the engine a restore
// request (core/restore_request_client.h is the client).
//
// One request per connection. The client sends a RestoreRequestPipeMessage that announces N
// files, then RestoreItemsPipeMessages that carry exactly N files in all; the engine takes the
// request in (its rows and its record, restore_intake.h), answers with one PipeMessage
// MSG_RESTORE_REQUEST_RESULT (result 0 and the restore id as amount, or the refusal's result
// code) and closes. Anything else (another message, a file list without files, more files than
// announced, more than kMaxRestoreRequestItems files or kMaxRestoreRequestBytes of them, a
// request not whole within kRestoreRequestMs of the connection, a path, machine id, alias or
// key name holding a control character U+0000 to U+001F, NUL included; DEL is taken as it is)
// closes the connection with the one log line "Bad restore request from user <uid>: <reason>"
// (counted per user and reason, as every line a member's client can cause: PipeClientPool) and
// no answer; a refused text is logged escaped.
//
// Who asked is what the kernel says of the client (its peer credentials at connect time),
// never anything the client sends. Clients are checked with the engine's admission rule (root
// or group "zarn"); each is read on a thread of its own (PipeClientPool: root and every user
// with nothing connected always get a place, beyond that kMaxClients places are shared and a
// user holds at most kPerUserClients), so that no one can hold the pipe for another, and
// requests are taken in one at a time. A client without a place waits for one (up to
// kPerUserWaiting of one user and kWaitingClients in all, each at most kRestoreWaitMs; its
// request is read once it has a place), so that requests sent at the same moment are all
// carried out; beyond that it is closed with the counted warning of PipeClientLimit.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "core/pipe_client_admission.h"
#include "core/pipe_client_pool.h"
#include "core/restore_request.h"

namespace zarn {

inline constexpr uint32_t kMaxRestoreRequestItems = 1000000;
inline constexpr uint64_t kMaxRestoreRequestBytes = 128ull * 1024 * 1024;
inline constexpr int64_t kRestoreRequestMs = 60000;
// A client's wait for a place, well within the time the client waits for its answer
// (kRestoreAnswerWaitMs) together with the reading of its request.
inline constexpr int64_t kRestoreWaitMs = 30000;

// Takes in a request (AcceptRestoreRequest in the engine): a result code, *restore_id on
// success.
using RestoreRequestIntake =
    std::function<int32_t(const RestoreRequest& request, uint32_t requester_uid,
                          int64_t* restore_id)>;

class RestorePipeServer {
 public:
  // Each connection may hold a whole request's files in memory: few at once.
  static constexpr int kMaxClients = 8;
  static constexpr int kPerUserClients = 2;
  static constexpr int kPerUserWaiting = 16;
  static constexpr int kWaitingClients = 64;

  // request_ms: the time a client has for its whole request.
  RestorePipeServer(RestoreRequestIntake intake, PipeClientCheck admit,
                    int64_t request_ms = kRestoreRequestMs);
  ~RestorePipeServer();
  RestorePipeServer(const RestorePipeServer&) = delete;
  RestorePipeServer& operator=(const RestorePipeServer&) = delete;

  bool Start();
  // Asks the server to stop and joins it; a request being taken in is finished first.
  void Stop();

  // Serves one admitted client to the end of its request (each client's thread does this; a
  // test may hand it a connection of its own making).
  void ServeClient(platform::PipeConnection& client);
  PipeClientPool& pool() { return pool_; }

 private:
  RestoreRequestIntake intake_;
  const int64_t request_ms_;
  std::mutex intake_lock_;  // one request taken in at a time
  PipeClientPool pool_;
};

}  // namespace zarn
