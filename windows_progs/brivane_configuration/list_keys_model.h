// The keyboard rule the program's check-box lists and its folder tree share: Space toggles the
// selected row, unless it follows an ordinary character key within 5 seconds (then it belongs
// to the list's type-ahead search); Return always toggles. Each control class keeps one
// KeyMemory for the whole process. Toolkit-free; GUI thread.
#pragma once

#include <cstdint>

namespace zarn {

struct KeyMemory {
  int last_key = 0;
  bool last_key_ordinary = false;
  int64_t last_key_ms = 0;
  bool used = false;
};

enum class SpaceAction { kTypeAhead, kToggle };

// Space at now_ms: moves the remembered time 5 seconds on (the moved time replaces it, first
// setting it to an hour before now when the memory was never used); type-ahead when that is
// later than now and the last key was an ordinary character key.
SpaceAction OnSpaceKey(KeyMemory& memory, int64_t now_ms);
// Any other key that is passed on: remembered with the time (whole seconds, in milliseconds).
void RememberKey(KeyMemory& memory, int key, bool ordinary, int64_t now_ms);

}  // namespace zarn
