#include "setupkit/window_close.h"

#include <set>

namespace zarn {

std::vector<platform::TopLevelWindow> FindNamedWindows(
    const std::vector<platform::TopLevelWindow>& windows, const std::string& title,
    const std::string& window_class) {
  std::vector<platform::TopLevelWindow> found;
  if (title.empty() && window_class.empty()) return found;
  for (const platform::TopLevelWindow& w : windows) {
    if (!window_class.empty() && w.window_class != window_class) continue;
    const bool named = window_class.empty() || title.empty()
                           ? title.empty() || w.title == title
                           : w.title.compare(0, title.size(), title) == 0;
    if (named) found.push_back(w);
  }
  return found;
}

bool SendToNamedWindows(const std::string& title, const std::string& window_class,
                        const WindowMessage& message, int64_t timeout_ms) {
  bool sent = false;
  std::set<uint64_t> silent_owners;  // process ids whose owner did not answer
  for (const platform::TopLevelWindow& w :
       FindNamedWindows(platform::ListTopLevelWindows(), title, window_class)) {
    const uint64_t owner = w.handle >> 32;
    if (silent_owners.count(owner)) continue;
    const int64_t lparam = message.lparam_is_window ? static_cast<int64_t>(w.handle) : 0;
    switch (platform::SendWindowMessage(w.handle, message.message, message.wparam, lparam,
                                        timeout_ms)) {
      case platform::SendOutcome::kHandled:
      case platform::SendOutcome::kNotHandled:
        sent = true;
        break;
      case platform::SendOutcome::kFailed:
        silent_owners.insert(owner);
        break;
      case platform::SendOutcome::kNoSuchWindow:
        break;  // gone since the listing, perhaps closed by an earlier message
    }
  }
  return sent;
}

}  // namespace zarn
