/*
 * Keeps what job control needs to pick the next restore: a serial for each requester's last turn,
 * and for each request its failed start attempts and the tick before which it is not retried.
 * Choose only reads this state; Took, Failed, Forget and KeepOnly change it.
 */
#include "brivane/restore_turns.h"

#include <algorithm>
#include <tuple>

namespace zarn {

int64_t RestoreTurns::RequesterOf(int64_t restore_id,
                                  const std::map<int64_t, uint32_t>& requesters) {
  auto found = requesters.find(restore_id);
  return found == requesters.end() ? kUnrecorded : static_cast<int64_t>(found->second);
}

void RestoreTurns::KeepOnly(const std::vector<int64_t>& pending) {
  for (auto it = retries_.begin(); it != retries_.end();) {
    // binary_search needs pending sorted ascending.
    if (std::binary_search(pending.begin(), pending.end(), it->first)) {
      ++it;
    } else {
      it = retries_.erase(it);
    }
  }
}

std::optional<int64_t> RestoreTurns::Choose(const std::vector<int64_t>& candidates,
                                            const std::map<int64_t, uint32_t>& requesters,
                                            int64_t now_ms) const {
  std::optional<int64_t> chosen;
  std::tuple<uint64_t, int64_t> best{};  // (the requester's last turn, the request's id)
  for (int64_t id : candidates) {
    auto retry = retries_.find(id);
    if (retry != retries_.end() && retry->second.due_ms > now_ms) continue;
    auto turn = last_turn_.find(RequesterOf(id, requesters));
    // Tuples compare turn first, then id. A requester never served ranks 0, so its request comes
    // first: B's id 9 gives (0,9), which beats A's id 2 at (3,2).
    const std::tuple<uint64_t, int64_t> rank{turn == last_turn_.end() ? 0 : turn->second, id};
    if (!chosen || rank < best) {
      chosen = id;
      best = rank;
    }
  }
  return chosen;
}

// Pre-increment makes serials start at 1, so no requester that had a turn ranks 0.
void RestoreTurns::Took(int64_t requester) { last_turn_[requester] = ++turns_; }

bool RestoreTurns::Failed(int64_t restore_id, int64_t now_ms) {
  Retry& retry = retries_[restore_id];
  retry.due_ms = now_ms + kStartRetryMs;
  // With kStartAttempts 5, the fifth failure returns true.
  return ++retry.failed >= kStartAttempts;
}

int RestoreTurns::FailedAttempts(int64_t restore_id) const {
  auto found = retries_.find(restore_id);
  return found == retries_.end() ? 0 : found->second.failed;
}

void RestoreTurns::Forget(int64_t restore_id) { retries_.erase(restore_id); }

}  // namespace zarn
