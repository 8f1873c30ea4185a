// A program's side of the window messages (platform/window_messages.h): its top-level windows
// are registered by class and title, and a message sent to one of them is handled on the GUI
// thread while the sender waits. "Close" closes the window as its close box would (the window's
// own close handler decides what that means) unless its handler takes it; other messages go to
// the handler. Create, register and destroy on the GUI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <wx/toplevel.h>
#include <wx/weakref.h>

#include "platform/window_messages.h"

namespace zarn {

class WindowMessageHub {
 public:
  // A window's answer to a message: true when handled.
  using Handler = std::function<bool(uint32_t message, uint64_t wparam, int64_t lparam)>;

  // Serves this process's control socket; when it cannot be made (logged) windows are still
  // registered but no other process reaches them.
  WindowMessageHub();
  ~WindowMessageHub();
  WindowMessageHub(const WindowMessageHub&) = delete;
  WindowMessageHub& operator=(const WindowMessageHub&) = delete;

  platform::WindowHandle Register(wxTopLevelWindow* window, const std::string& window_class,
                                  Handler handler = {});
  void Unregister(platform::WindowHandle handle);
  bool serving() const { return server_ != nullptr; }

 private:
  struct Entry {
    wxWeakRef<wxTopLevelWindow> window;
    Handler handler;
  };
  bool Handle(platform::WindowHandle handle, uint32_t message, uint64_t wparam, int64_t lparam);

  std::map<platform::WindowHandle, Entry> entries_;  // GUI thread only
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::unique_ptr<platform::WindowMessageServer> server_;
  // Handles of windows whose server could not be made: numbered here instead.
  platform::WindowHandle next_local_ = 1;
};

}  // namespace zarn
