// Serving the clients of one of the engine's pipes each on a thread of its own, so that a client
// that is slow, or never finishes, holds up no one else: the pool's thread only accepts clients
// (AcceptAdmittedClient's check, PipeClientLimit's bounds, per user too) and gives each to a new
// thread, which serves it to its end. The serving function reads the client within limits of
// its own (PipeRequestReader).
//
// The pipe is made when the pool starts and made again every 5 s while that fails (the first
// failure is logged when the settings say how). Start and Stop from one thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "brivane/pipe_client_admission.h"
#include "core/worker_thread.h"
#include "platform/named_pipe.h"

namespace zarn {

class PipeClientPool {
 public:
  struct Settings {
    std::string pipe_name;
    std::string clients;  // what the warnings call them ("writers")
    int bound = 0;        // clients served at once
    int per_user_bound = 0;
    // Logged, followed by the pipe error number, when the pipe cannot be made; null: nothing.
    const char* create_error_prefix = nullptr;
  };
  // Runs on the client's own thread; peer is what the kernel says of the client. The client is
  // closed afterwards.
  using Serve = std::function<void(platform::PipeConnection& client,
                                   const platform::PeerCredentials& peer)>;

  PipeClientPool(Settings settings, PipeClientCheck admit, Serve serve);
  // Stops the pool.
  ~PipeClientPool();
  PipeClientPool(const PipeClientPool&) = delete;
  PipeClientPool& operator=(const PipeClientPool&) = delete;

  bool Start();
  // Stops accepting, asks every client's thread to stop and joins them all.
  void Stop();

 private:
  class Client;
  void Run();

  const Settings settings_;
  const PipeClientCheck admit_;
  const Serve serve_;
  PipeClientLimit limit_;
  WorkerThread thread_;
  std::vector<std::unique_ptr<Client>> clients_;  // the pool's thread only
};

}  // namespace zarn
