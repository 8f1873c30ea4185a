// StatusFrame: the status program's one lasting top-level window, holding the progress panel.
// Closing it only hides it; the installer's close command (a command message with notification
// code 16 through the window messages) ends the program in order: the running backup is asked
// to stop, the tray icon removed, the windows destroyed.
#pragma once

#include <cstdint>
#include <string>

#include <memory>

#include <wx/frame.h>

#include "platform/window_messages.h"

namespace zarn {

class ProgressPanel;
class StatusProgram;
class WindowMessageHub;

// The status window's class and title, by which the installer finds it.
inline constexpr char kStatusWindowClass[] = "ZarnStatusFrame";
inline constexpr uint32_t CLOSE_COMMAND_CODE = 16;
// "Zarn Remote Backup (1.6.4.6) - Status", translated.
std::string StatusWindowTitle();

class StatusFrame : public wxFrame {
 public:
  explicit StatusFrame(StatusProgram& program);
  ~StatusFrame() override;

  ProgressPanel* panel() const { return panel_; }
  // A command message (wparam: control id in the low 16 bits, notification code in the high 16);
  // true when handled.
  bool OnWindowCommand(uint32_t notification_code, uint32_t id);

 private:
  void OnClose(wxCloseEvent& event);

  StatusProgram& program_;
  ProgressPanel* panel_ = nullptr;
  std::weak_ptr<WindowMessageHub> window_messages_;
  platform::WindowHandle handle_ = 0;
};

}  // namespace zarn
