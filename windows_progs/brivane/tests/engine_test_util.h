// Small helpers shared by the engine tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "core/pipe_io.h"
#include "platform/clock.h"
#include "platform/named_pipe.h"

namespace zarn::testing {

// Polls until done() holds or a minute has passed (a failing test's bound, not a speed goal: a
// loaded two-core machine can take many seconds for what takes milliseconds here); true when it
// held.
inline bool WaitUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Real time, except that the tick count moves on when told to: waits between attempts and
// once-a-minute log lines pass at once, while the jobs' own sleeps stay real.
class TickClock : public platform::Clock {
 public:
  int64_t NowUnix() override { return platform::RealClock().NowUnix(); }
  int64_t NowUnixMs() override { return platform::RealClock().NowUnixMs(); }
  int64_t TickMs() override { return platform::RealClock().TickMs() + skipped_; }
  void SleepMs(int64_t ms) override { platform::RealClock().SleepMs(ms); }
  void Advance(int64_t ms) { skipped_ += ms; }

 private:
  std::atomic<int64_t> skipped_{0};
};

// Opens a pipe, waiting for its server to appear.
inline std::unique_ptr<platform::PipeConnection> OpenPipeWhenServed(const char* name) {
  std::unique_ptr<platform::PipeConnection> pipe;
  WaitUntil([&] { return (pipe = platform::OpenPipe(name)) != nullptr; });
  return pipe;
}

inline bool Send(platform::PipeConnection& pipe, std::unique_ptr<PipeMessageBase> message) {
  return WritePipeMessage(&pipe, message);
}

// A connection whose peer claims the given credentials.
class FakePeer : public platform::ForwardingPipeConnection {
 public:
  FakePeer(platform::PipeConnection& target, std::optional<platform::PeerCredentials> credentials)
      : ForwardingPipeConnection(target), credentials_(credentials) {}
  std::optional<platform::PeerCredentials> GetPeerCredentials() override { return credentials_; }

 private:
  std::optional<platform::PeerCredentials> credentials_;
};

namespace detail {
struct OwnedEnd {
  std::unique_ptr<platform::PipeConnection> owned;
};
}  // namespace detail

// A server's end of a connection that owns its socket and whose peer claims the given
// credentials: what a pipe server takes for a client of that user.
class OwnedFakePeer : private detail::OwnedEnd, public FakePeer {
 public:
  OwnedFakePeer(std::unique_ptr<platform::PipeConnection> end,
                platform::PeerCredentials credentials)
      : detail::OwnedEnd{std::move(end)}, FakePeer(*owned, credentials) {}
};

// A client of user uid: its own end, and the end a server is to take (PipeClientPool::Take).
struct FakeClient {
  std::unique_ptr<platform::PipeConnection> own;
  std::unique_ptr<platform::PipeConnection> served;
};
inline FakeClient ClientOf(uint32_t uid) {
  auto [own, served] = platform::CreatePipePair();
  return {std::move(own), std::make_unique<OwnedFakePeer>(
                              std::move(served), platform::PeerCredentials{uid, uid, 42})};
}

// True when the server has closed the connection (nothing more will arrive).
inline bool ClosedByServer(platform::PipeConnection& pipe) {
  return WaitUntil([&] {
    size_t available = 0;
    return !pipe.PeekAvailable(&available);
  });
}

}  // namespace zarn::testing
