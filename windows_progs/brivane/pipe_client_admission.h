// Accepting clients on the engine's pipes: every client's credentials are checked before a
// single byte of it is read, no user takes more than a share of a pipe's places, and work done
// for clients one at a time is done in turn by user.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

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
  explicit PipeSeats(int bound, int per_user_bound = kPerUserBound)
      : bound_(bound), per_user_bound_(per_user_bound) {}
  Outcome Take(uint32_t uid);
  void Leave(uint32_t uid);
  int per_user_bound() const { return per_user_bound_; }

 private:
  const int bound_;
  const int per_user_bound_;
  std::mutex lock_;
  int taken_ = 0;
  std::map<uint32_t, int> per_user_;
};

// The clients of one pipe connected at a time, within PipeSeats' bounds, so that no member of
// the group can tie up the engine's threads by holding connections. A client beyond the bound
// is closed at once, with the warning "Refused <n> <clients> of <pipe name>: <bound> are
// connected", one beyond its user's bound with "Refused <n> <clients> of <pipe name>: user
// <uid> has <per-user bound> connected"; each at most once a minute (n counts the refusals
// since the previous line). Any thread.
class PipeClientLimit {
 public:
  // clients names them in the warning ("readers", "writers").
  PipeClientLimit(std::string pipe_name, std::string clients, int bound,
                  int per_user_bound = PipeSeats::kPerUserBound);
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

// Work done for a pipe's clients one at a time, in turn by user: when the work in hand ends,
// the next turn goes to the waiting user who was served longest ago (in order of arrival among
// equals), so that a user who sends many requests waits behind other users' single ones instead
// of ahead of them. Any thread.
class UserTurns {
 public:
  UserTurns() = default;
  UserTurns(const UserTurns&) = delete;
  UserTurns& operator=(const UserTurns&) = delete;

  // Waits for uid's turn. False, without a turn, when stop() became true first (it is looked
  // at every 50 ms).
  bool Take(uint32_t uid, const std::function<bool()>& stop);
  // Ends the turn that Take gave.
  void Release();
  // How many wait for a turn now.
  size_t Waiting();

 private:
  // The ticket whose turn is next; guarded by lock_ and called with waiting_ not empty.
  uint64_t NextTicket() const;

  std::mutex lock_;
  std::condition_variable changed_;
  bool busy_ = false;
  uint64_t tickets_ = 0;
  uint64_t turns_ = 0;
  std::vector<std::pair<uint32_t, uint64_t>> waiting_;  // (uid, ticket)
  std::map<uint32_t, uint64_t> last_turn_;               // uid -> number of its last turn
};

}  // namespace zarn
