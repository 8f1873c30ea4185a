// Finding the top-level windows an installer names by title and class, and sending each of
// them one message, over platform/window_messages.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/window_messages.h"

namespace zarn {

// wparam of the close command: control id 0, notification code 16 in the high half.
inline constexpr uint64_t kCloseCommandWparam = uint64_t{16} << 16;
// How long the windows' owners have to handle a message, all of them together.
inline constexpr int64_t kWindowSendTimeoutMs = 5000;
// How long the owners have to say which windows they have.
inline constexpr int64_t kWindowListTimeoutMs = 2000;

// The windows an installer's search names. With both a title and a class: the windows of the
// class whose title begins with the title (bytes compared). With only one of them: the windows
// of that class, or those whose whole title is that text. With neither: none (the search would
// name every window of the desktop).
std::vector<platform::TopLevelWindow> FindNamedWindows(
    const std::vector<platform::TopLevelWindow>& windows, const std::string& title,
    const std::string& window_class);

struct WindowMessage {
  uint32_t message = 0;
  uint64_t wparam = 0;
  bool lparam_is_window = false;  // lparam: the target window's own handle, else 0
};

// Sends the message to every window the search names: the owners all at once, each owner's
// windows in turn, and all within timeout_ms after the listing (itself within
// kWindowListTimeoutMs), so that owners that never answer, however many, hold the caller for
// seconds only. True when at least one window took the message (handled it or not). Any thread.
bool SendToNamedWindows(const std::string& title, const std::string& window_class,
                        const WindowMessage& message,
                        int64_t timeout_ms = kWindowSendTimeoutMs);

}  // namespace zarn
