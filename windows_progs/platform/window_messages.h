// Window messages between processes: what lets the installer find a program's top-level window
// by class and title and send it "close" or a command.
//
// A process that owns windows runs one WindowMessageServer: its table of top-level windows
// (handle, class, title) and a control socket at WindowSocketFolder()/<pid>-<random tag>, a
// name no one else can take before it. A process lists the windows of every such process
// (ListTopLevelWindows) and sends one of them a message (SendWindowMessage); the send returns
// after the owning process has handled it, as a Windows SendMessage does.
//
// Who is who: a window belongs to the user who owns its socket, and only when the socket is
// served by the very process its name gives (the server's peer credentials), so no one can speak
// for another process's windows. Only root and the server's own user may connect (the socket is
// 0600) and ask anything; a client that has not sent its whole request at once is dropped, so a
// connection cannot hold the server. Listing and sending ask every process at the same time,
// each within one time limit, so owners that never answer cost their callers that limit once,
// not once each.
//
// Wire form, little endian: a request is op (uint32): 1 list, 2 send (then handle uint64,
// message uint32, wparam uint64, lparam int64). The list reply is a count (uint32) and for each
// window its handle (uint64), then class and title, each as a length (uint32) and UTF-8 bytes.
// The send reply is uint32: 0 no such window, 1 delivered but not handled, 2 handled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zarn::platform {

// The message numbers the system's windows understand.
inline constexpr uint32_t kWindowMessageClose = 0x0010;    // close the window (wparam, lparam 0)
inline constexpr uint32_t kWindowMessageCommand = 0x0111;  // wparam: id | notification << 16

// Process id in the high 32 bits, the window's number in that process in the low 32.
using WindowHandle = uint64_t;

struct TopLevelWindow {
  WindowHandle handle = 0;
  std::string window_class;
  std::string title;
  uint32_t owner_uid = 0;  // the user whose process serves the window
};

// The folder of the control sockets (run/zarn/windows below the system root).
std::string WindowSocketFolder();

class WindowMessageServer {
 public:
  // Called on the server's thread for each message to a registered window; returns whether the
  // window handled it. It must return soon once stop() is true (the server is being destroyed).
  using Deliver = std::function<bool(WindowHandle window, uint32_t message, uint64_t wparam,
                                     int64_t lparam, const std::function<bool()>& stop)>;

  // Listens on this process's socket and starts the serving thread. Null when the socket cannot
  // be made (*error: a pipe error number of named_pipe.h; kPipeErrorPipeBusy when this process
  // already serves one). Sockets of this user whose process has gone are removed. Any thread.
  static std::unique_ptr<WindowMessageServer> Start(Deliver deliver, int* error = nullptr);
  // Stops and joins the thread, removes the socket. Call from the thread that Deliver waits
  // for only: Deliver sees stop() and returns.
  ~WindowMessageServer();
  WindowMessageServer(const WindowMessageServer&) = delete;
  WindowMessageServer& operator=(const WindowMessageServer&) = delete;

  // Adds a window to the table; its handle. Any thread.
  WindowHandle Register(const std::string& window_class, const std::string& title);
  void SetTitle(WindowHandle window, const std::string& title);
  // Removes it; messages to it then find no window. Any thread.
  void Unregister(WindowHandle window);
  std::vector<TopLevelWindow> Windows() const;

 private:
  struct Shared;
  explicit WindowMessageServer(std::shared_ptr<Shared> shared);
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Control sockets of one user looked at in a listing: no user crowds out the others by serving
// socket after socket.
inline constexpr size_t kMaxWindowSocketsPerUser = 16;

// The windows of every process that serves a control socket this process may reach, in no
// particular order, asked of all of them at once within timeout_ms. Sockets whose process has
// gone, that another process serves than the one their name gives, or that do not answer in
// time are skipped. Any thread.
std::vector<TopLevelWindow> ListTopLevelWindows(int64_t timeout_ms = 2000);

enum class SendOutcome { kHandled, kNotHandled, kNoSuchWindow, kFailed };

// Sends one message to the window and waits up to timeout_ms for the owner to handle it.
// kFailed when the owner's socket cannot be reached, refuses this sender, or does not answer in
// time. Any thread.
SendOutcome SendWindowMessage(WindowHandle window, uint32_t message, uint64_t wparam,
                              int64_t lparam, int64_t timeout_ms = 10000);

struct WindowMessageRequest {
  WindowHandle window = 0;
  uint32_t message = 0;
  uint64_t wparam = 0;
  int64_t lparam = 0;
};

// Sends each message to its window: the windows of one process in the order given, the
// processes all at the same time, everything within timeout_ms. The outcome of each request, in
// the order given. Any thread.
std::vector<SendOutcome> SendWindowMessages(const std::vector<WindowMessageRequest>& requests,
                                            int64_t timeout_ms);

}  // namespace zarn::platform
