/*
 * Serves the login pipe. PipeClientPool runs ServeClient on a thread for each admitted client, and
 * ServeClient reads requests with PipeRequestReader within the limits given at construction. Login
 * requests wait for the requester's turn in the shared UserTurns and go to serve_login_ with the
 * uid the pool reports for the client; messages of other kinds are only freed.
 */
#include "brivane/login_pipe_server.h"

#include <utility>

#include "core/counted_log.h"
#include "core/pipe_io.h"
#include "core/worker_thread.h"

namespace zarn {

LoginPipeServer::LoginPipeServer(ServeLogin serve_login, PipeClientCheck admit,
                                 PipeRequestReader::Limits limits)
    : serve_login_(std::move(serve_login)),
      limits_(limits),
      pool_({kLoginPipeName, "writers", kMaxClients, kPerUserClients,
             {kPerUserWaiting, kWaitingClients, kLoginRequestMs}, nullptr},
            std::move(admit), [this](platform::PipeConnection& client,
                                     const platform::PeerCredentials& peer) {
              ServeClient(client, peer);
            }) {}

// Stop joins the pool's client threads, so no ServeClient still uses turns_ or serve_login_ once
// this destructor returns.
LoginPipeServer::~LoginPipeServer() { Stop(); }

bool LoginPipeServer::Start() { return pool_.Start(); }

void LoginPipeServer::Stop() { pool_.Stop(); }

void LoginPipeServer::ServeClient(platform::PipeConnection& client,
                                  const platform::PeerCredentials& peer) {
  PipeRequestReader reader(client, limits_);
  std::unique_ptr<PipeMessageBase> message;
  while (true) {
    const PipeRequestReader::Outcome outcome = reader.Next(&message);
    // A slow or over-long client is dropped with one warning counted by reason; any other outcome
    // that is not a message, such as the client closing, ends the connection silently.
    if (outcome == PipeRequestReader::Outcome::kTooSlow ||
        outcome == PipeRequestReader::Outcome::kTooManyFrames) {
      const char* reason = PipeRequestReader::Reason(outcome);
      LogCounted(LOG_WARNING, reason, "Dropped client of %s (user %u): %s", kLoginPipeName,
                 static_cast<unsigned>(peer.uid), reason);
      return;
    }
    if (outcome != PipeRequestReader::Outcome::kMessage) return;
    // Take waits for this uid's turn and gives up when the thread is asked to stop; the login is
    // served only when the turn was granted, and Release passes the turn on.
    if (message->Kind() == PipeMessageKind::kLogin && turns_.Take(peer.uid, ThreadShouldStop)) {
      serve_login_(static_cast<const LoginPipeMessage&>(*message), peer.uid);
      turns_.Release();
    }
    // Every message read, whether a login or not, is freed before the next read.
    DeletePipeMessage(std::move(message));
  }
}

}  // namespace zarn
