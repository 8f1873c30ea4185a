/*
 * Connects the toolkit-free key rule to wx. It sorts wx key codes into ordinary character keys and
 * others and reads the process clock. TakeListKey then sends each key through OnSpaceKey or
 * RememberKey.
 */
#include "brivane_configuration/list_keys.h"

#include <wx/defs.h>

#include "platform/clock.h"

namespace zarn {

bool IsOrdinaryCharacterKey(int key_code) {
  switch (key_code) {
    case WXK_TAB:
    case WXK_RETURN:
    case WXK_ESCAPE:
    case WXK_DELETE:
    case WXK_NUMLOCK:
    case WXK_SCROLL:
    case WXK_PAGEUP:
    case WXK_PAGEDOWN:
    case WXK_WINDOWS_LEFT:
    case WXK_WINDOWS_RIGHT:
    case WXK_WINDOWS_MENU:
      return false;
    default: break;
  }
  // Whole ranges of wx's special key codes: WXK_START to WXK_HELP, the function keys, and the
  // numeric pad's named keys.
  if (key_code >= WXK_START && key_code <= WXK_HELP) return false;
  if (key_code >= WXK_F1 && key_code <= WXK_F24) return false;
  if (key_code >= WXK_NUMPAD_TAB && key_code <= WXK_NUMPAD_DELETE) return false;
  return true;
}

int64_t KeyClockMs() { return platform::CurrentClock().NowUnixMs(); }

ListKeyUse TakeListKey(KeyMemory& memory, int key_code) {
  const int64_t now = KeyClockMs();
  // OnSpaceKey runs for every Space and moves the remembered time on, even when the result is a
  // toggle. Keys that toggle are never remembered.
  if (key_code == WXK_SPACE && OnSpaceKey(memory, now) == SpaceAction::kTypeAhead)
    return ListKeyUse::kPassOn;
  if (key_code == WXK_SPACE || key_code == WXK_RETURN || key_code == WXK_NUMPAD_ENTER)
    return ListKeyUse::kToggle;
  RememberKey(memory, key_code, IsOrdinaryCharacterKey(key_code), now);
  return ListKeyUse::kPassOn;
}

}  // namespace zarn
