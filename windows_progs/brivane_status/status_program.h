// StatusProgram: the status program's parts and their life, apart from the application object
// so that tests can run it inside their own: the status window (created hidden, it lives for the
// whole run), the history window while open, the status-pipe reader and command-pipe writer, and
// the window messages. Values from the pipe threads reach the GUI thread in batches: the threads
// queue them and at most one hand-over is pending at a time. GUI thread, except the sink calls.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <variant>

#include <wx/toplevel.h>

#include "brivane_status/command_pipe_writer.h"
#include "brivane_status/modal_dialogs.h"
#include "brivane_status/status_events.h"
#include "brivane_status/status_pipe_reader.h"
#include "gui/display_fit.h"
#include "gui/window_message_hub.h"

namespace zarn {

namespace platform {
class SingleInstanceLock;
}
class HistoryFrame;
class StatusFrame;

// The program's name, also the key of its one-per-user lock.
inline constexpr char kStatusAppName[] = "Zarn Status";

class StatusProgram : public StatusEventSink {
 public:
  struct Options {
    std::unique_ptr<ServiceGate> service_gate;  // default: the real service manager
    // Called once the program has ended itself (the close command): the application leaves its
    // main loop.
    std::function<void()> on_shutdown;
  };

  explicit StatusProgram(Options options);
  ~StatusProgram() override;
  StatusProgram(const StatusProgram&) = delete;
  StatusProgram& operator=(const StatusProgram&) = delete;

  // Creates the status window (hidden) and starts the pipe threads.
  void Start();
  // Stops and joins the pipe threads (queued commands are written first), then cleans the
  // temporary files. Idempotent.
  void Stop();
  // The orderly end on the installer's close command: a stop command is queued, the loops of
  // open boxes are ended (no new box is shown), and once they have returned the tray icon is
  // removed, the windows destroyed, then on_shutdown.
  void Shutdown();

  void QueueCommand(std::unique_ptr<PipeMessage> command);
  // Starts the registered configuration program; when there is none, or it cannot be started,
  // a box says so (and the log why).
  void LaunchConfigProgram();
  void ShowStatusWindow();
  void ShowHistoryWindow();
  void CloseHistoryWindow();
  // Removes the restore pages this program left in the user's temporary folder.
  static void CleanTempFiles();
  // The user's one instance lock, or null with the reason logged: "Zarn Status is already
  // running." when another instance holds it, else what kept it from being taken.
  static std::unique_ptr<platform::SingleInstanceLock> TakeInstanceLock();

  StatusFrame* status_frame() const { return status_frame_; }
  HistoryFrame* history_frame() const { return history_frame_; }
  wxWindow* top_window() const;
  // Shared so that a window destroyed after the program can still unregister safely.
  std::weak_ptr<WindowMessageHub> window_messages() const { return window_messages_; }
  // True from the close command on (the windows may still wait for open boxes to return).
  bool shut_down() const { return shut_down_; }

  // StatusEventSink (pipe threads).
  void OnPipeMessage(const PipeMessage& message) override;
  void OnStateMessage(const StatePipeMessage& snapshot) override;
  void OnUpdateMessage(const UpdatePipeMessage& update) override;
  void OnServiceConnection(const ServiceConnectionEvent& event) override;

 private:
  using Event = std::variant<PipeMessage, StatePipeMessage, UpdatePipeMessage, ServiceConnectionEvent>;
  void Post(Event event);
  void Deliver();
  void FinishShutdown();

  Options options_;
  std::shared_ptr<WindowMessageHub> window_messages_;
  OpenModalDialogs modal_dialogs_;
  FitDialogsOnDisplay fit_dialogs_;  // after modal_dialogs_: a box it refuses is never shown
  StatusFrame* status_frame_ = nullptr;
  HistoryFrame* history_frame_ = nullptr;
  std::unique_ptr<StatusPipeReader> reader_;
  std::unique_ptr<CommandPipeWriter> writer_;
  bool stopped_ = false;
  bool shut_down_ = false;

  std::mutex events_lock_;
  std::deque<Event> events_;    // guarded by events_lock_
  bool hand_over_pending_ = false;  // guarded by events_lock_
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace zarn
