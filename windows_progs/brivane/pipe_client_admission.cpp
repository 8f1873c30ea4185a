/*
 * Admits pipe clients in three layers. AcceptAdmittedClient loops on the listener until the admit
 * check passes. PipeClientLimit wraps it, counts each admitted client against PipeSeats, and keeps
 * which uid holds which connection so that Leave frees the right place. UserTurns hands out
 * exclusive turns fairly by user. PipeSeats and PipeClientLimit each guard their state with their
 * own mutex, and PipeClientLimit releases its lock before taking a place or freeing one in
 * PipeSeats. A connection counts as seated from Accept until Leave is called with the same
 * pointer.
 */
#include "brivane/pipe_client_admission.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/log.h"
#include "platform/clock.h"

namespace zarn {

std::unique_ptr<platform::PipeConnection> AcceptAdmittedClient(
    platform::PipeListener& listener, const PipeClientCheck& admit, const std::string& pipe_name,
    const platform::PipeStopTest& stop, const char* accept_error_prefix) {
  // Only the first accept failure is logged, so a lasting failure does not fill the log while the
  // loop retries every 100 ms.
  bool error_logged = false;
  // With a null stop the loop ends only when a client is admitted or the wait reports it was
  // cancelled.
  while (!(stop && stop())) {
    int error = platform::kPipeErrorNone;
    std::unique_ptr<platform::PipeConnection> client = listener.Accept(stop, -1, &error);
    if (!client) {
      // A cancelled wait ends the search with null instead of retrying.
      if (error == platform::kPipeErrorCancelled) break;
      if (!error_logged) {
        LogError("%s%d", accept_error_prefix, error);
        error_logged = true;
      }
      platform::CurrentClock().SleepMs(100);
      continue;
    }
    // With an empty admit check every client is refused, because only a non-empty check can return
    // true.
    if (admit && admit(*client)) return client;
    auto credentials = client->GetPeerCredentials();
    // -1 is logged when the peer's credentials could not be read.
    LogWarning("Refused client of %s (user %ld)", pipe_name.c_str(),
               credentials ? static_cast<long>(credentials->uid) : -1L);
    client->Close();
  }
  return nullptr;
}

namespace {
constexpr int64_t kRefusalLogIntervalMs = 60000;
}  // namespace

PipeSeats::Outcome PipeSeats::Take(uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  // The pipe-wide bound is tested first, so a full pipe reports kPipeFull even when the user is
  // also at its own bound.
  if (taken_ >= bound_) return Outcome::kPipeFull;
  // uid 0 skips the per-user bound. operator[] inserts a zero count for a uid seen for the first
  // time.
  if (uid != 0 && per_user_[uid] >= per_user_bound_) return Outcome::kUserFull;
  ++taken_;
  ++per_user_[uid];
  return Outcome::kTaken;
}

void PipeSeats::Leave(uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  --taken_;
  auto it = per_user_.find(uid);
  // The entry is dropped when the user's count reaches zero, so per_user_ holds only users with
  // places. A uid not in the map still lowers taken_.
  if (it != per_user_.end() && --it->second <= 0) per_user_.erase(it);
}

PipeClientLimit::PipeClientLimit(std::string pipe_name, std::string clients, int bound,
                                 int per_user_bound)
    : pipe_name_(std::move(pipe_name)),
      clients_(std::move(clients)),
      bound_(bound),
      seats_(bound, per_user_bound) {}

std::unique_ptr<platform::PipeConnection> PipeClientLimit::Accept(
    platform::PipeListener& listener, const PipeClientCheck& admit,
    const platform::PipeStopTest& stop, const char* accept_error_prefix) {
  while (true) {
    std::unique_ptr<platform::PipeConnection> client =
        AcceptAdmittedClient(listener, admit, pipe_name_, stop, accept_error_prefix);
    if (!client) return nullptr;
    // A peer without credentials was not admitted; nobody's uid stands in for it regardless.
    const auto credentials = client->GetPeerCredentials();
    // All peers without credentials share the one per-user count of UINT32_MAX.
    const uint32_t uid = credentials ? credentials->uid : UINT32_MAX;
    const PipeSeats::Outcome outcome = seats_.Take(uid);
    if (outcome == PipeSeats::Outcome::kTaken) {
      std::lock_guard<std::mutex> guard(lock_);
      // The connection's address is the key, so Leave must get this same pointer to free this
      // uid's place.
      owners_[client.get()] = uid;
      return client;
    }
    LogRefusal(outcome, uid);  // before the close, so that whoever sees the close finds the line
    client->Close();
  }
}

void PipeClientLimit::Leave(const platform::PipeConnection* client) {
  uint32_t uid = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = owners_.find(client);
    // A client that is unknown, or has already left, frees nothing, so a second Leave for one
    // connection has no effect.
    if (it == owners_.end()) return;
    uid = it->second;
    owners_.erase(it);
  }
  seats_.Leave(uid);
}

void PipeClientLimit::LogRefusal(PipeSeats::Outcome outcome, uint32_t uid) {
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> guard(lock_);
  const bool pipe_full = outcome == PipeSeats::Outcome::kPipeFull;
  Refusals& r = pipe_full ? pipe_full_ : user_full_;
  ++r.count;
  // Each kind of refusal is written at most once a minute. Example: after a line at 0 ms, refusals
  // at 10 s and 30 s only raise count, and one at 70 s writes "Refused 3 ..." and resets it.
  // logged_ms of -1 makes the first refusal log at once.
  if (r.logged_ms >= 0 && now - r.logged_ms < kRefusalLogIntervalMs) return;
  if (pipe_full)
    LogWarning("Refused %d %s of %s: %d are connected", r.count, clients_.c_str(),
               pipe_name_.c_str(), bound_);
  else
    LogWarning("Refused %d %s of %s: user %lu has %d connected", r.count, clients_.c_str(),
               pipe_name_.c_str(), static_cast<unsigned long>(uid), seats_.per_user_bound());
  r.logged_ms = now;
  r.count = 0;
}

bool UserTurns::Take(uint32_t uid, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> hold(lock_);
  // Tickets number the calls in arrival order, so each (uid, ticket) pair is unique and the erases
  // remove only this caller's entry.
  const uint64_t ticket = ++tickets_;
  waiting_.emplace_back(uid, ticket);
  // Waits until no turn is in hand and NextTicket picks this ticket. The 50 ms timed wait lets
  // stop be checked even when no one notifies.
  while (busy_ || NextTicket() != ticket) {
    changed_.wait_for(hold, std::chrono::milliseconds(50));
    if (stop && stop()) {
      std::erase(waiting_, std::make_pair(uid, ticket));
      // The other waiters are woken because removing this entry can make another ticket the next
      // one.
      changed_.notify_all();
      return false;
    }
  }
  std::erase(waiting_, std::make_pair(uid, ticket));
  busy_ = true;
  // turns_ rises with each turn granted, so a larger last_turn_ means served more recently.
  // Example: if A was served at turn 3 and B at turn 5 and both wait, A goes first.
  last_turn_[uid] = ++turns_;
  return true;
}

void UserTurns::Release() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    busy_ = false;
  }
  // The notify comes after the lock is released. Every waiter reruns NextTicket, and only the
  // chosen one goes on.
  changed_.notify_all();
}

size_t UserTurns::Waiting() {
  std::lock_guard<std::mutex> hold(lock_);
  return waiting_.size();
}

uint64_t UserTurns::NextTicket() const {
  // Users never served come first (turn 0), then the one served longest ago; waiting_ is in
  // order of arrival, so the first best entry is the earliest.
  const std::pair<uint32_t, uint64_t>* best = nullptr;
  uint64_t best_turn = 0;
  for (const auto& entry : waiting_) {
    const auto it = last_turn_.find(entry.first);
    const uint64_t turn = it == last_turn_.end() ? 0 : it->second;
    if (!best || turn < best_turn) {
      best = &entry;
      best_turn = turn;
    }
  }
  // best is not null here, because Take puts the caller's own entry in waiting_ before it calls.
  return best->second;
}

}  // namespace zarn
