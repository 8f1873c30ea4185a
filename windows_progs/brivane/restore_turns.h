// The order in which job control starts waiting restore requests.
//
// One restore runs at a time, so the order decides who waits. Requesters take turns: the next
// request is the oldest of the requester whose turn came least recently (those who never had
// one first, then by the age of their oldest request), so that one user's many requests never
// hold another's back for longer than one of them. A turn is taken whenever a request is
// tried, whether it starts or not. A request that could not be started (its key cannot be
// had, its record cannot be read) is passed over for kStartRetryMs while the others go on, and
// after kStartAttempts failed attempts it is to be ended with its error: no request that cannot
// start holds the ones behind it.
//
// Times are tick milliseconds (platform::Clock::TickMs). One thread at a time: job control
// uses it only while it holds the restore slot.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace zarn {

class RestoreTurns {
 public:
  static constexpr int kStartAttempts = 5;
  static constexpr int64_t kStartRetryMs = 2000;
  // The requester of a request without a record (it will be refused).
  static constexpr int64_t kUnrecorded = -1;

  // Forgets what it knew of requests that are no longer pending (unfinished ids, smallest
  // first).
  void KeepOnly(const std::vector<int64_t>& pending);
  // The request to try now among candidates (ids) whose requesters are given by requesters
  // (id -> uid; missing: kUnrecorded); nullopt when none may be tried now.
  std::optional<int64_t> Choose(const std::vector<int64_t>& candidates,
                                const std::map<int64_t, uint32_t>& requesters,
                                int64_t now_ms) const;
  // A request of requester is being tried: that requester's turn is taken, whether the request
  // starts or not (so one whose requests cannot start still lets the others go first).
  void Took(int64_t requester);
  // An attempt to start the request failed. True when that was its last: end it.
  bool Failed(int64_t restore_id, int64_t now_ms);
  // How many attempts to start the request have failed (its errors were told at the first).
  int FailedAttempts(int64_t restore_id) const;
  // The request started or ended: nothing more to remember of it.
  void Forget(int64_t restore_id);

  static int64_t RequesterOf(int64_t restore_id, const std::map<int64_t, uint32_t>& requesters);

 private:
  struct Retry {
    int failed = 0;
    int64_t due_ms = 0;
  };
  std::map<int64_t, Retry> retries_;        // by restore id
  std::map<int64_t, uint64_t> last_turn_;   // by requester: the serial of its last start
  uint64_t turns_ = 0;
};

}  // namespace zarn
