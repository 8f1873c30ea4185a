// The toolkit side of list_keys_model.h: which key codes are ordinary character keys, and the
// clock the keys are timed on. GUI thread.
#pragma once

#include <cstdint>

namespace zarn {

// False for Tab, Return, Escape, Delete, the navigation and function keys, Num Lock and Scroll
// Lock, the numeric pad's non-character keys, the Windows and command keys.
bool IsOrdinaryCharacterKey(int key_code);
// Milliseconds on the process clock (platform::Clock).
int64_t KeyClockMs();

}  // namespace zarn
