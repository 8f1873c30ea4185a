/*
 * Shows the status program's tray icon and turns its menu and double clicks into calls on
 * StatusProgram. A timer advances the animation frame every kFrameMs. SetState, SetTooltip and
 * Tick all end in Refresh, which asks TrayPicture for the picture and passes it to the tray only
 * when the picture or the tooltip changed.
 */
#include "brivane_status/tray_icon.h"

#include <wx/menu.h>

#include "brivane_status/about_dialog.h"
#include "brivane_status/status_program.h"
#include "core/parameters.h"
#include "gui/wx_support.h"

namespace zarn {

// Refresh at the end puts an icon up at once, because shown_ starts at ArtId::kCount, which no
// state maps to.
StatusTrayIcon::StatusTrayIcon(StatusProgram& program) : program_(program), timer_(this, kTimerId) {
  Bind(wxEVT_TIMER, &StatusTrayIcon::OnTimer, this, kTimerId);
  Bind(wxEVT_MENU, &StatusTrayIcon::OnMenu, this);
  Bind(wxEVT_TASKBAR_LEFT_DCLICK, &StatusTrayIcon::OnDoubleClick, this);
  timer_.Start(kFrameMs);
  Refresh();
}

// Stopping the timer first means no tick reaches an icon that is being destroyed.
StatusTrayIcon::~StatusTrayIcon() { timer_.Stop(); }

void StatusTrayIcon::SetState(TrayState state) {
  state_ = state;
  Refresh();
}

void StatusTrayIcon::SetTooltip(const std::string& text) {
  tooltip_ = text;
  Refresh();
}

// frame_ may wrap; TrayPicture takes it modulo the frame count.
void StatusTrayIcon::Tick() {
  ++frame_;
  Refresh();
}

void StatusTrayIcon::OnTimer(wxTimerEvent&) { Tick(); }

void StatusTrayIcon::Refresh() {
  const ArtId picture = TrayPicture(state_, frame_);
  // Setting the same picture again costs the tray a redraw for nothing.
  if (picture == shown_ && tooltip_ == shown_tooltip_) return;
  shown_ = picture;
  shown_tooltip_ = tooltip_;
  SetIcon(Art(picture, wxSize(24, 24)), Wx(tooltip_));
}

wxMenu* StatusTrayIcon::CreatePopupMenu() {
  auto* menu = new wxMenu;
  menu->Append(ID_TRAY_STATUS, WxTr("&Status"));
  menu->AppendSeparator();
  menu->Append(ID_TRAY_CONFIGURE, WxTr("&Configure"));
  // The check mark comes from the current suspend flag, because the menu is built again each time
  // it opens.
  menu->AppendCheckItem(ID_TRAY_SUSPEND, WxTr("S&uspend"))->Check(IsSuspended());
  menu->AppendSeparator();
  menu->Append(wxID_ABOUT, WxTr("&About"));
  return menu;
}

void StatusTrayIcon::OnMenu(wxCommandEvent& event) {
  switch (event.GetId()) {
    case ID_TRAY_STATUS:
      program_.ShowStatusWindow();
      break;
    case ID_TRAY_CONFIGURE:
      program_.LaunchConfigProgram();
      break;
    case ID_TRAY_SUSPEND:
      // Resuming only clears the flag. Suspending first queues a stop for the running backup.
      if (IsSuspended()) {
        SetSuspended(false);
      } else {
        program_.QueueCommand(std::make_unique<PipeMessage>(MSG_BACKUP_STOP));
        SetSuspended(true);
      }
      break;
    case wxID_ABOUT: {
      AboutDialog about(program_.top_window());
      about.ShowModal();
      break;
    }
    default:
      // Ids not handled here go on to other handlers.
      event.Skip();
  }
}

void StatusTrayIcon::OnDoubleClick(wxTaskBarIconEvent&) { program_.ShowStatusWindow(); }

}  // namespace zarn
