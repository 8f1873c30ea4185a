// Serves the filter device's socket: takes clients as fast as they connect, refuses those that
// are neither root nor members of group "zarn", and serves each client on a thread of its own
// (PipeClientPool), so that a client that connects and says nothing holds up no one else. A
// client has request_timeout_ms to send its request. Root's clients always get a place (and
// come in through the device's root door, which no member can crowd); every member has one of
// its own, shares member_clients more with the others and holds at most per_member_clients; a
// client beyond them is closed at once, counted in a warning line at most once a minute.
//
// Requests on the wire are those of core/filter_device.h; the handler answers them and may be
// called from several client threads at once. What a member's client can make the server or the
// handler log at will ("Filter device: request of <n> bytes refused", and what the handler
// writes with LogCounted) is counted per user and kind (PipeClientPool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/filter_device.h"
#include "core/pipe_client_pool.h"
#include "platform/named_pipe.h"

namespace zarn::filter {

struct DeviceServerLimits {
  int64_t request_timeout_ms = 2000;
  int member_clients = 8;
  int per_member_clients = 2;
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
  void Serve(platform::PipeConnection& connection, const platform::PeerCredentials& peer);

  std::unique_ptr<platform::PipeListener> listener_;  // until Start hands it to the pool
  Handler handler_;
  DeviceServerLimits limits_;
  PipeClientPool pool_;
};

}  // namespace zarn::filter
