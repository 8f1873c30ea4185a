/*
 * Picks out, from a listing of top-level windows, the ones that an installer's title and class
 * name, and sends each of them one message through the platform layer. SendToNamedWindows lists
 * the windows within kWindowListTimeoutMs and filters them with FindNamedWindows. It then builds
 * one request per match and hands the whole batch to the platform sender under a single time
 * limit. Its result says whether any window took the message.
 */
#include "setupkit/window_close.h"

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
  std::vector<platform::WindowMessageRequest> requests;
  for (const platform::TopLevelWindow& w : FindNamedWindows(
           platform::ListTopLevelWindows(kWindowListTimeoutMs), title, window_class)) {
    // With lparam_is_window set, each request carries its own target's handle, so windows of one
    // search get different lparams.
    const int64_t lparam = message.lparam_is_window ? static_cast<int64_t>(w.handle) : 0;
    requests.push_back({w.handle, message.message, message.wparam, lparam});
  }
  // Only kHandled and kNotHandled count; when every outcome is something else, or there were no
  // matches, the result is false.
  bool sent = false;
  // A window gone since the listing (kNoSuchWindow) may have been closed by an earlier message.
  for (platform::SendOutcome outcome : platform::SendWindowMessages(requests, timeout_ms))
    sent = sent || outcome == platform::SendOutcome::kHandled ||
           outcome == platform::SendOutcome::kNotHandled;
  return sent;
}

}  // namespace zarn
