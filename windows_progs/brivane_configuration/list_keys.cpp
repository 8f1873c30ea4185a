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
  if (key_code >= WXK_START && key_code <= WXK_HELP) return false;
  if (key_code >= WXK_F1 && key_code <= WXK_F24) return false;
  if (key_code >= WXK_NUMPAD_TAB && key_code <= WXK_NUMPAD_DELETE) return false;
  return true;
}

int64_t KeyClockMs() { return platform::CurrentClock().NowUnixMs(); }

}  // namespace zarn
