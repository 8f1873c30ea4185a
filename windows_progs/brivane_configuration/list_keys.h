// The toolkit side of list_keys_model.h: which key codes are ordinary character keys, and the
// clock the keys are timed on. GUI thread.
#pragma once

#include <cstdint>

#include "brivane_configuration/list_keys_model.h"

namespace zarn {

// False for Tab, Return, Escape, Delete, the navigation and function keys, Num Lock and Scroll
// Lock, the numeric pad's non-character keys, the Windows and command keys.
bool IsOrdinaryCharacterKey(int key_code);
// Milliseconds on the process clock (platform::Clock).
int64_t KeyClockMs();

// What a key typed into a check-box list or the folder tree does: Space and Return toggle the
// selected row (a Space that belongs to the type-ahead search is passed on), any other key is
// remembered and passed on. The memory is the control class's own.
enum class ListKeyUse { kPassOn, kToggle };
ListKeyUse TakeListKey(KeyMemory& memory, int key_code);

}  // namespace zarn
