/*
 * Keeps the timing for the Space rule. Times are cut to whole seconds, and each Space pushes the
 * remembered time 5 seconds on.
 */
#include "brivane_configuration/list_keys_model.h"

namespace zarn {
namespace {

constexpr int64_t kHourMs = 3600 * 1000;
constexpr int64_t kSpaceWindowMs = 5000;

int64_t WholeSeconds(int64_t ms) { return ms / 1000 * 1000; }

void Prime(KeyMemory& memory, int64_t now_ms) {
  if (memory.used) return;
  memory.used = true;
  // An hour back means the first Space after start-up can never count as type-ahead.
  memory.last_key_ms = WholeSeconds(now_ms) - kHourMs;
}

}  // namespace

SpaceAction OnSpaceKey(KeyMemory& memory, int64_t now_ms) {
  Prime(memory, now_ms);
  memory.last_key_ms += kSpaceWindowMs;
  // A letter typed at 10,200 ms stores 10,000. A Space at 12,700 raises it to 15,000, above
  // 12,000, so it is type-ahead. A second Space at 13,000 raises it to 20,000 and stays
  // type-ahead.
  if (memory.last_key_ms > WholeSeconds(now_ms) && memory.last_key_ordinary) {
    return SpaceAction::kTypeAhead;
  }
  return SpaceAction::kToggle;
}

void RememberKey(KeyMemory& memory, int key, bool ordinary, int64_t now_ms) {
  Prime(memory, now_ms);
  memory.last_key = key;
  memory.last_key_ordinary = ordinary;
  memory.last_key_ms = WholeSeconds(now_ms);
}

}  // namespace zarn
