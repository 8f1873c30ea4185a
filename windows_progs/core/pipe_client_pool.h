// Serving the clients of one of root's pipes (the engine's, the filter device) each on a thread
// of its own, so that a client that is slow, or never finishes, holds up no one else: the pool's
// thread only takes clients as fast as they come (PipeAcceptor) and seats them (PipeClientLimit:
// a place of its own for every user, places shared beyond it, and a wait for one when all are
// taken, or else a refusal at once); each seated client is served on a thread to its end,
// however it ends, and that thread then serves the waiting client its place went to, if any.
// The serving function reads the client within limits of its own. What a client of a user other
// than root can make it log at will goes through the pool's CountedLog (a ScopedCountedLog is
// in force while it is served, LogCounted), as does the acceptor's refusal of a client: one
// line at once per kind and user, then about one a minute with the count; the pool's thread
// writes the counts that are due.
//
// The pipe is made when the pool starts (unless it is handed its listener) and made again every
// 5 s while that fails (the first failure is logged when the settings say how). Start and Stop
// from one thread.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/counted_log.h"
#include "core/pipe_client_admission.h"
#include "core/worker_thread.h"
#include "platform/named_pipe.h"

namespace zarn {

class PipeClientPool {
 public:
  struct Settings {
    std::string pipe_name;
    std::string clients;  // what the warnings call them ("writers")
    int bound = 0;        // places shared beyond each user's own
    int per_user_bound = 0;
    PipeClientLimit::Waiting waiting;  // who may wait for a place, and how long
    // Logged, followed by the pipe error number, when the pipe cannot be made; null: nothing.
    const char* create_error_prefix = nullptr;
    int own_places = 1;  // each user's own places (PipeClientLimit)
    // Logged, followed by the pipe error number, when waiting for clients fails.
    const char* accept_error_prefix = "ConnectNamedPipe failed: ";
  };
  // Runs on the client's own thread; peer is what the kernel says of the client. The client is
  // closed afterwards and its place given back. LogCounted there counts the lines of peer's
  // user (root's are written each).
  using Serve = std::function<void(platform::PipeConnection& client,
                                   const platform::PeerCredentials& peer)>;

  PipeClientPool(Settings settings, PipeClientCheck admit, Serve serve);
  // Stops the pool.
  ~PipeClientPool();
  PipeClientPool(const PipeClientPool&) = delete;
  PipeClientPool& operator=(const PipeClientPool&) = delete;

  // Serves listener, or the pipe of the settings' name when it is null.
  bool Start(std::unique_ptr<platform::PipeListener> listener = nullptr);
  // Stops accepting, closes the waiting clients, asks every client's thread to stop and joins
  // them all; then writes every count held back.
  void Stop();

  // Seats, keeps waiting or refuses an admitted client, as the pool does with each client it
  // accepts (a test may hand it a connection of its own making). Any thread.
  void Take(std::unique_ptr<platform::PipeConnection> client);

  // Clients being served, and waiting for a place.
  int Connected() { return limit_.Connected(); }
  size_t Waiting() { return limit_.WaitingClients(); }

 private:
  class Client;
  void Run(std::unique_ptr<platform::PipeListener> listener);
  void StartClient(std::unique_ptr<platform::PipeConnection> client);
  void ReapClients();  // with clients_lock_ held

  const Settings settings_;
  const PipeClientCheck admit_;
  const Serve serve_;
  CountedLog counted_log_;
  PipeClientLimit limit_;
  WorkerThread thread_;
  std::mutex clients_lock_;
  std::vector<std::unique_ptr<Client>> clients_;
};

}  // namespace zarn
