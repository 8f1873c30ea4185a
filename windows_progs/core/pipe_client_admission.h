// Accepting clients on root's pipes (the engine's and the filter device): clients are taken as
// fast as they come and every client's credentials are checked before a single byte of it is
// read, no set of users can take every place of a pipe, and work done for clients one at a time
// is done in turn by user.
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

#include "core/counted_log.h"
#include "core/counted_log_line.h"
#include "platform/named_pipe.h"

namespace zarn {

// Whether a client is served at all. Judged by what the kernel says of the peer (its user and
// group) alone, so that one verdict serves every client of that user and group in a burst.
using PipeClientCheck = std::function<bool(platform::PipeConnection&)>;

// Takes the clients that connect to one pipe faster than any user can connect, so that the
// kernel's queue of connecting clients never stays full for long: after a wait for the first
// client it takes every client already queued at once, one after the other, and judges each by
// its credentials alone (nothing of it is read): one that admit refuses is closed with the line
// "Refused client of <pipe name> (user <uid>)", counted per user in refusals (CountedLog: the
// owner writes the counts that are due); one that has already gone, having sent nothing
// (a connect and close at once), is closed without a word; every other goes to take, which
// seats or refuses it without waiting (PipeClientLimit::Seat). One thread at a time.
class PipeAcceptor {
 public:
  // Clients taken in one call at most, so that the caller looks round (reaps, writes the
  // refusal counts) however fast clients come.
  static constexpr int kBurst = 256;
  using Take = std::function<void(std::unique_ptr<platform::PipeConnection> client)>;

  // A failure of the listener's wait is logged once as accept_error_prefix followed by the pipe
  // error number. refusals must outlive the acceptor.
  PipeAcceptor(std::string pipe_name, PipeClientCheck admit, const char* accept_error_prefix,
               CountedLog& refusals);

  // Waits up to wait_ms (or until stop() is true) for a client, then takes it and those queued
  // behind it, up to kBurst. The number of clients taken. After a failed wait it sleeps 100 ms.
  int TakeWaiting(platform::PipeListener& listener, const platform::PipeStopTest& stop,
                  int64_t wait_ms, const Take& take);

 private:
  const std::string pipe_name_;
  const PipeClientCheck admit_;
  const char* const accept_error_prefix_;
  CountedLog& refusals_;
  bool error_logged_ = false;
};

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
  struct Waiter {
    std::unique_ptr<platform::PipeConnection> client;
    uint32_t uid;
    PipeSeats::Outcome outcome;  // why it has no place
    int64_t since_ms;
  };
  // The rest are called with lock_ held.
  void Refuse(PipeSeats::Outcome outcome, uint32_t uid, int64_t now);
  void WriteRefusals(PipeSeats::Outcome outcome, uint32_t uid, int64_t count);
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
  CountedLogLine pipe_full_;
  std::map<uint32_t, CountedLogLine> user_full_;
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
