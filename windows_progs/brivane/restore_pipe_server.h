// The restore pipe ("\\.\pipe\zarnrestore"): how a user's program hands the engine a restore
// request (core/restore_request_client.h is the client).
//
// One request per connection. The client sends a RestoreRequestPipeMessage that announces N
// files, then RestoreItemsPipeMessages that carry exactly N files in all; the engine takes the
// request in (its rows and its record, restore_intake.h), answers with one PipeMessage
// MSG_RESTORE_REQUEST_RESULT (result 0 and the restore id as amount, or the refusal's result
// code) and closes. Anything else (another message, more files than announced, more than
// kMaxRestoreRequestItems files or kMaxRestoreRequestBytes of them, a wait of more than
// kRestoreRequestIdleMs for the next frame, a path, machine id, alias or key name holding a
// control character, NUL included) closes the connection with the one log line "Bad restore
// request from user <uid>: <reason>" and no answer; a refused text is logged escaped.
//
// Who asked is what the kernel says of the client (its peer credentials at connect time),
// never anything the client sends. Clients are checked with the engine's admission rule (root
// or group "zarn") and served one at a time on the server's own thread.
#pragma once

#include <cstdint>
#include <functional>

#include "brivane/pipe_client_admission.h"
#include "core/restore_request.h"
#include "core/worker_thread.h"

namespace zarn {

inline constexpr uint32_t kMaxRestoreRequestItems = 1000000;
inline constexpr uint64_t kMaxRestoreRequestBytes = 128ull * 1024 * 1024;
inline constexpr int64_t kRestoreRequestIdleMs = 10000;

// Takes in a request (AcceptRestoreRequest in the engine): a result code, *restore_id on
// success.
using RestoreRequestIntake =
    std::function<int32_t(const RestoreRequest& request, uint32_t requester_uid,
                          int64_t* restore_id)>;

class RestorePipeServer {
 public:
  RestorePipeServer(RestoreRequestIntake intake, PipeClientCheck admit);
  ~RestorePipeServer();
  RestorePipeServer(const RestorePipeServer&) = delete;
  RestorePipeServer& operator=(const RestorePipeServer&) = delete;

  bool Start();
  // Asks the server to stop and joins it; a request being taken in is finished first.
  void Stop();

  // Serves one admitted client to the end of its request (the server's thread does this for
  // each client; a test may hand it a connection of its own making).
  void ServeClient(platform::PipeConnection& client);

 private:
  void Run();

  RestoreRequestIntake intake_;
  PipeClientCheck admit_;
  WorkerThread thread_;
};

}  // namespace zarn
