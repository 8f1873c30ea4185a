/*
 * Takes connecting clients off a pipe listener in bursts, judges each by its peer credentials, and
 * then gives each pipe's clients places, a queue to wait in, or a counted refusal. PipeAcceptor
 * drains up to kBurst clients per call. It drops refused or already-gone ones and passes the rest
 * to a Take callback, which is PipeClientLimit::Seat in the pool. PipeClientLimit keeps its owner
 * map, waiting queue and refusal lines under lock_, and PipeSeats counts places under its own
 * mutex. Seat, Leave and LookRound each expire overdue waiters before anything else. UserTurns
 * hands one busy flag from ticket to ticket, preferring the user whose last turn is oldest.
 */
#include "core/pipe_client_admission.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "core/log.h"
#include "platform/clock.h"

namespace zarn {

PipeAcceptor::PipeAcceptor(std::string pipe_name, PipeClientCheck admit,
                           const char* accept_error_prefix, CountedLog& refusals)
    : pipe_name_(std::move(pipe_name)),
      admit_(std::move(admit)),
      accept_error_prefix_(accept_error_prefix),
      refusals_(refusals) {}

int PipeAcceptor::TakeWaiting(platform::PipeListener& listener,
                              const platform::PipeStopTest& stop, int64_t wait_ms,
                              const Take& take) {
  // The account database is read once per user and group in a burst, not once per client.
  std::map<std::pair<uint32_t, uint32_t>, bool> verdicts;
  int taken = 0;
  while (taken < kBurst && !(stop && stop())) {
    int error = platform::kPipeErrorNone;
    std::unique_ptr<platform::PipeConnection> client =
        listener.Accept(stop, taken == 0 ? wait_ms : 0, &error);
    if (!client) {
      // Cancel and timeout are the normal ends of a burst and are not logged.
      if (error == platform::kPipeErrorCancelled || error == platform::kPipeErrorTimeout) break;
      // error_logged_ is never reset, so any other accept error is logged once for the acceptor's
      // whole life.
      if (!error_logged_) LogError("%s%d", accept_error_prefix_, error);
      error_logged_ = true;
      // The pause keeps a listener that fails at once from spinning the caller's loop.
      platform::CurrentClock().SleepMs(100);
      break;
    }
    // Refused and vanished clients count too, so both the burst bound and the return value include
    // them.
    ++taken;
    const std::optional<platform::PeerCredentials> peer = client->GetPeerCredentials();
    bool admitted = false;
    // Without credentials admitted stays false, and the client is refused under kUnknownUser and
    // logged as user -1.
    if (peer) {
      const auto known = verdicts.find({peer->uid, peer->gid});
      // admit_ runs only for the first client of each (uid, gid) in a burst. Three clients of uid
      // 1000, gid 100 cost one call. An empty admit_ stores false and refuses them all.
      admitted = known != verdicts.end()
                     ? known->second
                     : (verdicts[{peer->uid, peer->gid}] = admit_ && admit_(*client));
    }
    if (!admitted) {
      ScopedCountedLog refused(refusals_, peer ? peer->uid : CountedLog::kUnknownUser);
      LogCounted(LOG_WARNING, "refused client", "Refused client of %s (user %ld)",
                 pipe_name_.c_str(), peer ? static_cast<long>(peer->uid) : -1L);
      client->Close();
      continue;
    }
    size_t available = 0;
    // A failed peek means the client has already gone, so it never reaches take.
    if (!client->PeekAvailable(&available)) {
      client->Close();  // gone before it asked anything
      continue;
    }
    take(std::move(client));
  }
  return taken;
}

namespace {

// A peer without credentials was not admitted; nobody's uid stands in for it regardless.
uint32_t UserOf(platform::PipeConnection& client) {
  const auto credentials = client.GetPeerCredentials();
  // Without credentials the client falls under the UINT32_MAX key, which PipeSeats bounds like any
  // other non-root user.
  return credentials ? credentials->uid : UINT32_MAX;
}

}  // namespace

PipeSeats::Outcome PipeSeats::Take(uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  int& held = per_user_[uid];
  // uid 0 skips every check and always gets a place. With own_places 1, per_user_bound 8 and bound
  // 4: a user holding 0 takes its own place, and one holding 1 takes a shared place while shared_
  // is under 4.
  if (uid != 0 && held >= own_places_) {
    // The user bound is checked first, so a user at its bound hears kUserFull even when the shared
    // places are also gone.
    if (held >= per_user_bound_) return Outcome::kUserFull;
    if (shared_ >= bound_) return Outcome::kPipeFull;
    ++shared_;
  }
  ++held;
  return Outcome::kTaken;
}

void PipeSeats::Leave(uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = per_user_.find(uid);
  if (it == per_user_.end()) return;
  // This mirrors Take. Only places beyond own_places were counted in shared_, so with own 1 and
  // held 3, leaving frees a shared place.
  if (uid != 0 && it->second > own_places_) --shared_;
  // At zero the entry is erased, so per_user_ holds only users with places.
  if (--it->second <= 0) per_user_.erase(it);
}

int PipeSeats::Held(uint32_t uid) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = per_user_.find(uid);
  return it == per_user_.end() ? 0 : it->second;
}

int PipeSeats::Taken() {
  std::lock_guard<std::mutex> guard(lock_);
  int taken = 0;
  for (const auto& [uid, held] : per_user_) taken += held;
  return taken;
}

PipeClientLimit::PipeClientLimit(std::string pipe_name, std::string clients, int bound,
                                 int per_user_bound, Waiting waiting, int own_places)
    : pipe_name_(std::move(pipe_name)),
      clients_(std::move(clients)),
      bound_(bound),
      waiting_(waiting),
      seats_(bound, per_user_bound, own_places) {}

// CloseWaiting takes lock_ itself, so it must run before the guard here, since std::mutex is not
// recursive. Every held-back count is then written with all set.
PipeClientLimit::~PipeClientLimit() {
  CloseWaiting();
  std::lock_guard<std::mutex> guard(lock_);
  WriteDueRefusals(platform::CurrentClock().TickMs(), true);
}

std::unique_ptr<platform::PipeConnection> PipeClientLimit::Seat(
    std::unique_ptr<platform::PipeConnection> client) {
  const uint32_t uid = UserOf(*client);
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> guard(lock_);
  // Expiring first frees queue slots before MakeRoomToWait counts them.
  ExpireWaiting(now);
  const PipeSeats::Outcome outcome = seats_.Take(uid);
  if (outcome == PipeSeats::Outcome::kTaken) {
    // The raw pointer is the key, so Leave can find the uid from the pointer alone.
    owners_[client.get()] = uid;
    return client;
  }
  if (MakeRoomToWait(uid, now)) {
    // The outcome is stored so that a later refusal at expiry or eviction reports why it had no
    // place.
    waiters_.push_back({std::move(client), uid, outcome, now});
    return nullptr;
  }
  Refuse(outcome, uid, now);  // before the close, so that whoever sees the close finds the line
  client->Close();
  return nullptr;
}

std::unique_ptr<platform::PipeConnection> PipeClientLimit::Leave(
    const platform::PipeConnection* client) {
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> guard(lock_);
  auto it = owners_.find(client);
  // A pointer never seated here, or already gone, frees nothing.
  if (it == owners_.end()) return nullptr;
  seats_.Leave(it->second);
  owners_.erase(it);
  // Overdue waiters are dropped before the freed place is offered, and at most one waiter is
  // seated.
  ExpireWaiting(now);
  return SeatWaiting();
}

void PipeClientLimit::LookRound() {
  const int64_t now = platform::CurrentClock().TickMs();
  std::lock_guard<std::mutex> guard(lock_);
  ExpireWaiting(now);
  WriteDueRefusals(now, false);
}

void PipeClientLimit::CloseWaiting() {
  std::lock_guard<std::mutex> guard(lock_);
  for (Waiter& waiter : waiters_) waiter.client->Close();
  waiters_.clear();
}

// This reads seats_ under its own mutex, not lock_.
int PipeClientLimit::Connected() { return seats_.Taken(); }

size_t PipeClientLimit::WaitingClients() {
  std::lock_guard<std::mutex> guard(lock_);
  return waiters_.size();
}

void PipeClientLimit::Refuse(PipeSeats::Outcome outcome, uint32_t uid, int64_t now) {
  // All pipe-full refusals share one line. User-full lines are made per uid on first use.
  CountedLogLine& line = outcome == PipeSeats::Outcome::kPipeFull ? pipe_full_ : user_full_[uid];
  // Add gives the count to write now, or 0 while the line is held back.
  if (const int64_t n = line.Add(now)) WriteRefusals(outcome, uid, n);
}

void PipeClientLimit::WriteRefusals(PipeSeats::Outcome outcome, uint32_t uid, int64_t count) {
  // The pipe-full line reports bound_ and the user-full line reports per_user_bound, not the
  // places actually held.
  if (outcome == PipeSeats::Outcome::kPipeFull)
    LogWarning("Refused %lld %s of %s: %d are connected", static_cast<long long>(count),
               clients_.c_str(), pipe_name_.c_str(), bound_);
  else
    LogWarning("Refused %lld %s of %s: user %lu has %d connected", static_cast<long long>(count),
               clients_.c_str(), pipe_name_.c_str(), static_cast<unsigned long>(uid),
               seats_.per_user_bound());
}

void PipeClientLimit::WriteDueRefusals(int64_t now, bool all) {
  if (const int64_t n = pipe_full_.TakeDue(now, all))
    WriteRefusals(PipeSeats::Outcome::kPipeFull, 0, n);
  for (auto it = user_full_.begin(); it != user_full_.end();) {
    if (const int64_t n = it->second.TakeDue(now, all))
      WriteRefusals(PipeSeats::Outcome::kUserFull, it->first, n);
    // A user refused long ago is forgotten: the map holds only users of the last minute.
    if (it->second.Idle(now))
      it = user_full_.erase(it);
    else
      ++it;
  }
}

void PipeClientLimit::ExpireWaiting(int64_t now) {
  std::erase_if(waiters_, [&](Waiter& waiter) {
    // A waiter goes once its age reaches waiting_.ms. With since 1000, ms 5000 and now 6000 it is
    // refused and closed, and ms 0 expires every waiter on the next call.
    if (now - waiter.since_ms < waiting_.ms) return false;
    Refuse(waiter.outcome, waiter.uid, now);
    waiter.client->Close();
    return true;
  });
}

bool PipeClientLimit::MakeRoomToWait(uint32_t uid, int64_t now) {
  std::map<uint32_t, int> waiting;
  for (const Waiter& waiter : waiters_) ++waiting[waiter.uid];
  const int own = waiting[uid];
  // With per_user 0 this is always true, so no client ever waits.
  if (own >= waiting_.per_user) return false;
  if (static_cast<int>(waiters_.size()) < waiting_.total) return true;
  // Reached with an empty queue only when total is 0 or less.
  if (waiters_.empty()) return false;
  const auto most = std::max_element(
      waiting.begin(), waiting.end(),
      [](const auto& a, const auto& b) { return a.second < b.second; });
  // The +2 keeps the evicted user at or above the newcomer. A has 3 and B has 1: B's client takes
  // A's newest, leaving 2 and 2. With A at 2 the swap would only flip them, so B is refused.
  if (most->second < own + 2) return false;
  // The newest waiter of the user with most goes: its older ones have waited longer.
  const auto newest = std::find_if(waiters_.rbegin(), waiters_.rend(), [&](const Waiter& waiter) {
    return waiter.uid == most->first;
  });
  Refuse(newest->outcome, newest->uid, now);
  newest->client->Close();
  // base() of the next reverse iterator points at the same element as newest.
  waiters_.erase(std::next(newest).base());
  return true;
}

std::unique_ptr<platform::PipeConnection> PipeClientLimit::SeatWaiting() {
  // The user holding fewest goes first; waiters_ is in order of arrival, which a stable sort
  // keeps among equals.
  std::vector<size_t> order(waiters_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<int> held(waiters_.size());
  // held is taken before any Take, so the order rests on places before this seating. With A
  // holding 2 and B and C holding 0, the order is B, C, A.
  for (size_t i = 0; i < held.size(); ++i) held[i] = seats_.Held(waiters_[i].uid);
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return held[a] < held[b]; });
  for (size_t i : order) {
    Waiter& waiter = waiters_[i];
    // A waiter whose user or the pipe is still full is passed over for the next one.
    if (seats_.Take(waiter.uid) != PipeSeats::Outcome::kTaken) continue;
    std::unique_ptr<platform::PipeConnection> client = std::move(waiter.client);
    owners_[client.get()] = waiter.uid;
    waiters_.erase(waiters_.begin() + static_cast<ptrdiff_t>(i));
    return client;
  }
  return nullptr;
}

bool UserTurns::Take(uint32_t uid, const std::function<bool()>& stop) {
  std::unique_lock<std::mutex> hold(lock_);
  const uint64_t ticket = ++tickets_;
  waiting_.emplace_back(uid, ticket);
  // Wakes every 50 ms even without a notify, so stop is seen. The ticket proceeds only when nobody
  // is busy and NextTicket picks it.
  while (busy_ || NextTicket() != ticket) {
    changed_.wait_for(hold, std::chrono::milliseconds(50));
    if (stop && stop()) {
      // On giving up, the ticket leaves the queue and the others are woken to recompute the next
      // turn.
      std::erase(waiting_, std::make_pair(uid, ticket));
      changed_.notify_all();
      return false;
    }
  }
  std::erase(waiting_, std::make_pair(uid, ticket));
  busy_ = true;
  // turns_ only grows, so a larger value means served more recently.
  last_turn_[uid] = ++turns_;
  return true;
}

void UserTurns::Release() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    busy_ = false;
  }
  // Notifying after unlocking lets woken threads take the mutex at once.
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
    // The strict comparison keeps the earliest of equals. With waiting [(5,t1),(7,t2)] and uid 5
    // last served on turn 3, uid 7 (turn 0) goes first.
    if (!best || turn < best_turn) {
      best = &entry;
      best_turn = turn;
    }
  }
  return best->second;
}

}  // namespace zarn
