// HistoryFrame: the status program's history window, a resizable frame around the history page
// (gui/history_panel.h). Its size is kept in options.historywindowsize between openings and runs.
#pragma once

#include <string>

#include <memory>

#include <wx/frame.h>

#include "platform/window_messages.h"

namespace zarn {

class StatusPanel;
class StatusProgram;
class WindowMessageHub;

inline constexpr char kHistoryWindowClass[] = "ZarnHistoryFrame";
// "Zarn Remote Backup (1.6.4.6) - History", translated.
std::string HistoryWindowTitle();


class HistoryFrame : public wxFrame {
 public:
  explicit HistoryFrame(StatusProgram& program);
  ~HistoryFrame() override;
  StatusPanel* panel() const { return panel_; }

 private:
  void OnClose(wxCloseEvent& event);

  StatusProgram& program_;
  StatusPanel* panel_ = nullptr;
  std::weak_ptr<WindowMessageHub> window_messages_;
  platform::WindowHandle handle_ = 0;
};

}  // namespace zarn
