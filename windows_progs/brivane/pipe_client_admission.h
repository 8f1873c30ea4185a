// Accepting clients on the engine's pipes: every client's credentials are checked before a
// single byte of it is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

// The places of one pipe's clients: a bound on all of them, and a smaller one on each user
// other than root, so that no member of the group can take every place. Any thread.
class PipeSeats {
 public:
  static constexpr int kPerUserBound = 8;

  enum class Outcome { kTaken, kPipeFull, kUserFull };
  explicit PipeSeats(int bound) : bound_(bound) {}
  Outcome Take(uint32_t uid);
  void Leave(uint32_t uid);

 private:
  const int bound_;
  std::mutex lock_;
  int taken_ = 0;
  std::map<uint32_t, int> per_user_;
};

// The clients of one pipe connected at a time, within PipeSeats' bounds, so that no member of
// the group can tie up the engine's threads by holding connections. A client beyond the bound
// is closed at once, with the warning "Refused <n> <clients> of <pipe name>: <bound> are
// connected", one beyond its user's bound with "Refused <n> <clients> of <pipe name>: user
// <uid> has <bound> connected"; each at most once a minute (n counts the refusals since the
// previous line). Any thread.
class PipeClientLimit {
 public:
  // clients names them in the warning ("readers", "writers").
  PipeClientLimit(std::string pipe_name, std::string clients, int bound);
  PipeClientLimit(const PipeClientLimit&) = delete;
  PipeClientLimit& operator=(const PipeClientLimit&) = delete;

  // The next client that AcceptAdmittedClient admits and that fits within the bounds; it
  // counts as connected until Leave. Null only when stop() fired.
  std::unique_ptr<platform::PipeConnection> Accept(platform::PipeListener& listener,
                                                   const PipeClientCheck& admit,
                                                   const platform::PipeStopTest& stop,
                                                   const char* accept_error_prefix);
  // A client that Accept gave has gone.
  void Leave(const platform::PipeConnection* client);

 private:
  struct Refusals {
    int count = 0;  // since the last line
    int64_t logged_ms = -1;
  };
  void LogRefusal(PipeSeats::Outcome outcome, uint32_t uid);

  const std::string pipe_name_;
  const std::string clients_;
  const int bound_;
  PipeSeats seats_;
  std::mutex lock_;
  std::map<const platform::PipeConnection*, uint32_t> owners_;
  Refusals pipe_full_, user_full_;
};

}  // namespace zarn
