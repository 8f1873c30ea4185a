// Accepting clients on the engine's pipes: every client's credentials are checked before a
// single byte of it is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/named_pipe.h"

namespace zarn {

using PipeClientCheck = std::function<bool(platform::PipeConnection&)>;

// Waits on listener for a client that admit allows, until stop() is true. A refused client is
// closed at once with the one log line "Refused client of <pipe name> (user <uid>)". A failure
// of the wait itself is logged once as accept_error_prefix followed by the pipe error number,
// and the wait goes on after 100 ms. Null only when stop() fired.
std::unique_ptr<platform::PipeConnection> AcceptAdmittedClient(
    platform::PipeListener& listener, const PipeClientCheck& admit, const std::string& pipe_name,
    const platform::PipeStopTest& stop, const char* accept_error_prefix);

// The clients of one pipe connected at a time, up to a bound, so that no member of the group
// can tie up the engine's threads by holding connections. A client beyond the bound is closed
// at once, with the warning "Refused <n> <clients> of <pipe name>: <bound> are connected" at
// most once a minute (n counts the refusals since the previous line). Any thread.
class PipeClientLimit {
 public:
  // clients names them in the warning ("readers", "writers").
  PipeClientLimit(std::string pipe_name, std::string clients, int bound);
  PipeClientLimit(const PipeClientLimit&) = delete;
  PipeClientLimit& operator=(const PipeClientLimit&) = delete;

  // The next client that AcceptAdmittedClient admits and that fits within the bound; it counts
  // as connected until Leave. Null only when stop() fired.
  std::unique_ptr<platform::PipeConnection> Accept(platform::PipeListener& listener,
                                                   const PipeClientCheck& admit,
                                                   const platform::PipeStopTest& stop,
                                                   const char* accept_error_prefix);
  // A client that Accept gave has gone.
  void Leave() { --connected_; }

 private:
  void LogRefusal();

  const std::string pipe_name_;
  const std::string clients_;
  const int bound_;
  std::atomic<int> connected_{0};
  std::mutex refusal_lock_;
  int refused_ = 0;  // since the last refusal line
  int64_t refusal_logged_ms_ = -1;
};

}  // namespace zarn
