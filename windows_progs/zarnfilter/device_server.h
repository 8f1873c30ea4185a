// Serves the filter device's socket: accepts clients, refuses those that are neither root nor
// members of group "zarn", and serves each client on a thread of its own, so that a client that
// connects and says nothing holds up no one else. A client has request_timeout_ms to send its
// request; members may hold at most max_member_clients connections at once (more are closed at
// once), and root's clients are counted apart, so that members can never crowd out the engine.
//
// Requests on the wire are those of core/filter_device.h; the handler answers them and may be
// called from several client threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "core/filter_device.h"
#include "platform/named_pipe.h"

namespace zarn::filter {

struct DeviceServerLimits {
  int64_t request_timeout_ms = 2000;
  int max_member_clients = 8;
  int max_root_clients = 8;
};

class DeviceServer {
 public:
  using Handler =
      std::function<FilterReply(const FilterRequest&, const platform::PeerCredentials&)>;

  DeviceServer(std::unique_ptr<platform::PipeListener> listener, Handler handler,
               DeviceServerLimits limits);
  ~DeviceServer();  // Stop
  DeviceServer(const DeviceServer&) = delete;
  DeviceServer& operator=(const DeviceServer&) = delete;

  void Start();
  // Stops accepting, ends every client's wait and joins every thread. Idempotent.
  void Stop();

 private:
  struct Client {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  void AcceptLoop();
  void Serve(platform::PipeConnection& connection, const platform::PeerCredentials& peer);
  // Joins the threads of clients that have been served.
  void Reap(bool all);

  std::unique_ptr<platform::PipeListener> listener_;
  Handler handler_;
  DeviceServerLimits limits_;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  bool started_ = false;
  std::mutex mutex_;
  std::list<Client> clients_;  // accept thread only (and Stop after it ended)
  int member_clients_ = 0;     // under mutex_
  int root_clients_ = 0;       // under mutex_
};

}  // namespace zarn::filter
