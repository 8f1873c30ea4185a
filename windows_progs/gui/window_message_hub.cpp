/*
 * Bridges the message server's own thread to the GUI thread. The server's callback queues Handle
 * through wxTheApp->CallAfter and waits for its answer on a promise. Register and Unregister keep
 * entries_ in step with the server's registrations, and Handle reads entries_ only on the GUI
 * thread. The shared alive flag lets a call queued before destruction answer false without
 * touching the hub.
 */
#include "gui/window_message_hub.h"

#include <wx/app.h>

#include <chrono>
#include <future>

#include "core/log.h"
#include "gui/wx_support.h"

namespace zarn {

WindowMessageHub::WindowMessageHub() {
  int error = 0;
  // Copied into each queued call so the flag outlives the hub itself.
  std::shared_ptr<std::atomic<bool>> alive = alive_;
  server_ = platform::WindowMessageServer::Start(
      [this, alive](platform::WindowHandle handle, uint32_t message, uint64_t wparam,
                    int64_t lparam, const std::function<bool()>& stop) {
        auto answer = std::make_shared<std::promise<bool>>();
        std::future<bool> result = answer->get_future();
        wxTheApp->CallAfter([this, alive, answer, handle, message, wparam, lparam] {
          answer->set_value(alive->load() && Handle(handle, message, wparam, lparam));
        });
        // Polled every 10 ms so the server's stop test is still honoured while the GUI thread has
        // not yet run the queued call.
        while (result.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
          if (stop()) return false;
        }
        return result.get();
      },
      &error);
  if (!server_) LogError("Unable to serve window messages (error %d)", error);
}

WindowMessageHub::~WindowMessageHub() {
  // Cleared before the server goes, so calls already queued answer false instead of calling
  // Handle.
  alive_->store(false);
  server_.reset();
}

platform::WindowHandle WindowMessageHub::Register(wxTopLevelWindow* window,
                                                 const std::string& window_class,
                                                 Handler handler) {
  // Without a server, handles are numbered locally from 1.
  const platform::WindowHandle handle =
      server_ ? server_->Register(window_class, Utf8(window->GetTitle())) : next_local_++;
  entries_[handle] = Entry{wxWeakRef<wxTopLevelWindow>(window), std::move(handler)};
  return handle;
}

void WindowMessageHub::Unregister(platform::WindowHandle handle) {
  if (server_) server_->Unregister(handle);
  entries_.erase(handle);
}

bool WindowMessageHub::Handle(platform::WindowHandle handle, uint32_t message, uint64_t wparam,
                              int64_t lparam) {
  auto it = entries_.find(handle);
  // A destroyed window empties its weak reference, so a stale entry answers false.
  if (it == entries_.end() || !it->second.window) return false;
  // The handler may destroy the window and unregister it: work on copies.
  Handler handler = it->second.handler;
  wxTopLevelWindow* window = it->second.window;
  if (handler && handler(message, wparam, lparam)) return true;
  if (message == platform::kWindowMessageClose) {
    window->Close();
    return true;
  }
  return false;
}

}  // namespace zarn
