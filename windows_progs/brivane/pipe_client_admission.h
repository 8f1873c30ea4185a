// Accepting clients on the engine's pipes: every client's credentials are checked before a
// single byte of it is read, no set of users can take every place of a pipe, and work done for
// clients one at a time is done in turn by user.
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

// Waits on listener for a client that admit allows, until stop() is true or, when timeout_ms is
// not negative, until that long has passed without a client. A refused client is closed at once
// with the one log line "Refused client of <pipe name> (user <uid>)". A failure of the wait
// itself is logged once as accept_error_prefix followed by the pipe error number, and the wait
// goes on after 100 ms. Null when stop() fired or the time passed.
std::unique_ptr<platform::PipeConnection> AcceptAdmittedClient(
    platform::PipeListener& listener, const PipeClientCheck& admit, const std::string& pipe_name,
    const platform::PipeStopTest& stop, const char* accept_error_prefix,
    int64_t timeout_ms = -1);

// The places of one pipe's clients, so that no set of users can take every place. Root always
// gets one. Every other user has own_places of its own, so that a user with nothing connected
// gets in however many others hold; beyond them, users share `bound` places, and no user holds
// more than per_user_bound in all. So the clients connected at once are at most bound plus
// own_places per user of the machine. Any thread.
class PipeSeats {
 public:
  static constexpr int kPerUserBound = 8;
  // Where a user's status program stays connected, a program that writes once (a backup asked
  // from the configuration program or the file manager) needs a place of its own beside it.
  static constexpr int kOwnPlacesBesideAStayingClient = 2;

  enum class Outcome { kTaken, kPipeFull, kUserFull };
  explicit PipeSeats(int bound, int per_user_bound = kPerUserBound, int own_places = 1)
      : bound_(bound), per_user_bound_(per_user_bound), own_places_(own_places) {}
  Outcome Take(uint32_t uid);
  void Leave(uint32_t uid);
  // Places uid holds now.
  int Held(uint32_t uid);
  // Places taken now, root's and the users' own included.
  int Taken();
  int per_user_bound() const { return per_user_bound_; }

 private:
  const int bound_;
  const int per_user_bound_;
  const int own_places_;
  std::mutex lock_;
  int shared_ = 0;  // places taken beyond each user's own
  std::map<uint32_t, int> per_user_;
};

// The clients of one pipe connected at a time, within PipeSeats' bounds, so that no member of the
// group can tie up the engine's threads by holding connections. A client without a place waits for
// one when its pipe lets clients wait (Waiting: at most `per_user` of one user and `total` of all,
// each at most `ms` on the process clock; when all wait who may, a client of a user with at least
// two fewer waiting than the user with most takes the newest place of the latter, so that no set of
// users keeps another from waiting; the place a leaving client frees goes to the waiting client
// whose user holds fewest, the earliest among equals); otherwise, or past those bounds, it is
// closed. Each refusal is counted in the warning "Refused <n> <clients> of <pipe name>: <bound> are
// connected", or, when its user holds all it may, "Refused <n> <clients> of <pipe name>: user <uid>
// has <per-user bound> connected": the first at once, those that follow within a minute in one line
// when the minute is up (LookRound) or the limit ends. Any thread.
struct PipeClientWaiting {
  int per_user = 0;  // clients of one user that may wait for a place; 0: none waits
  int total = 0;     // clients that may wait at once
  int64_t ms = 0;    // how long one waits at most
};

class PipeClientLimit {
 public:
  using Waiting = PipeClientWaiting;

  // clients names them in the warning ("readers", "writers").
  PipeClientLimit(std::string pipe_name, std::string clients, int bound,
                  int per_user_bound = PipeSeats::kPerUserBound, Waiting waiting = {},
                  int own_places = 1);
  // Writes the refusals not yet counted in a line and closes the waiting clients.
  ~PipeClientLimit();
  PipeClientLimit(const PipeClientLimit&) = delete;
  PipeClientLimit& operator=(const PipeClientLimit&) = delete;

  // The next client that AcceptAdmittedClient admits and that takes a place (Seat); it counts
  // as connected until Leave. Null only when stop() fired.
  std::unique_ptr<platform::PipeConnection> Accept(platform::PipeListener& listener,
                                                   const PipeClientCheck& admit,
                                                   const platform::PipeStopTest& stop,
                                                   const char* accept_error_prefix);
  // An admitted client: returned when it takes a place (connected until Leave); null when it
  // waits for one or was refused and closed.
  std::unique_ptr<platform::PipeConnection> Seat(std::unique_ptr<platform::PipeConnection> client);
  // A client that Accept, Seat or Leave gave has gone: its place is free. Returns the waiting
  // client that takes it (connected until its own Leave), or null.
  std::unique_ptr<platform::PipeConnection> Leave(const platform::PipeConnection* client);
  // Closes the waiting clients whose time is up and writes the refusal counts that are due.
  // The server calls it regularly.
  void LookRound();
  // Closes every waiting client (the server stops).
  void CloseWaiting();

  int Connected();
  size_t WaitingClients();

 private:
  struct Refusals {
    int count = 0;  // since the last line
    int64_t logged_ms = -1;
  };
  struct Waiter {
    std::unique_ptr<platform::PipeConnection> client;
    uint32_t uid;
    PipeSeats::Outcome outcome;  // why it has no place
    int64_t since_ms;
  };
  // The rest are called with lock_ held.
  void Refuse(PipeSeats::Outcome outcome, uint32_t uid, int64_t now);
  void WriteRefusals(PipeSeats::Outcome outcome, uint32_t uid, Refusals& r, int64_t now);
  void WriteDueRefusals(int64_t now, bool all);
  void ExpireWaiting(int64_t now);
  // Whether a client of uid may wait now, making room for it as the rule says.
  bool MakeRoomToWait(uint32_t uid, int64_t now);
  std::unique_ptr<platform::PipeConnection> SeatWaiting();

  const std::string pipe_name_;
  const std::string clients_;
  const int bound_;
  const Waiting waiting_;
  PipeSeats seats_;
  std::mutex lock_;
  std::map<const platform::PipeConnection*, uint32_t> owners_;
  std::vector<Waiter> waiters_;  // in order of arrival
  Refusals pipe_full_;
  std::map<uint32_t, Refusals> user_full_;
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
