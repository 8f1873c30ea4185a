// HistoryFrame: the status program's history window, a resizable frame around the history page
// (gui/history_panel.h). Its size is kept in options.historywindowsize between openings and runs;
// without a stored size it opens fitted to the page's lists, and grows with their columns until
// the user sizes it. Fitted, it shows every column: where they want more room than the screen
// gives, the files' folders and then their notes give it up, shown shortened.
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
  static constexpr int kBorder = 7;       // around the history page
  static constexpr int kFittedRows = 8;   // rows each list shows at the fitted size
  // The client size at which both lists show every column and some rows (within the screen),
  // the Path and then the Other Details column narrowed to fit where they must.
  wxSize FitToLists();
  void OnClose(wxCloseEvent& event);

  StatusProgram& program_;
  StatusPanel* panel_ = nullptr;
  wxSize fitted_;  // the size fitted last; another means the user sized the window
  std::weak_ptr<WindowMessageHub> window_messages_;
  platform::WindowHandle handle_ = 0;
};

}  // namespace zarn
