// StatusTrayIcon: the status program's notification-area icon: a good, bad or turning picture
// with a tooltip, a menu (Status, Configure, Suspend, About) and a double click that opens the
// status window. Its owner (the progress panel) sets the state and tooltip; the picture is
// refreshed every 250 ms. GUI thread.
#pragma once

#include <cstdint>
#include <string>

#include <wx/taskbar.h>
#include <wx/timer.h>

#include "brivane_status/tray_icon_model.h"

namespace zarn {

class StatusProgram;

class StatusTrayIcon : public wxTaskBarIcon {
 public:
  static constexpr int kTimerId = 100;
  static constexpr int kFrameMs = 250;
  static constexpr int ID_TRAY_STATUS = 102;
  static constexpr int ID_TRAY_CONFIGURE = 103;
  static constexpr int ID_TRAY_SUSPEND = 104;

  explicit StatusTrayIcon(StatusProgram& program);
  ~StatusTrayIcon() override;

  void SetState(TrayState state);
  void SetTooltip(const std::string& text);
  TrayState state() const { return state_; }
  const std::string& tooltip() const { return tooltip_; }
  uint32_t frame() const { return frame_; }
  // The picture set last (tests read it).
  ArtId shown_picture() const { return shown_; }
  // One animation step, as the timer does.
  void Tick();

  // Public for tests: the menu built fresh each time it opens (the caller owns it).
  wxMenu* CreatePopupMenu() override;

 private:
  void Refresh();
  void OnTimer(wxTimerEvent& event);
  void OnMenu(wxCommandEvent& event);
  void OnDoubleClick(wxTaskBarIconEvent& event);

  StatusProgram& program_;
  TrayState state_ = TRAY_GOOD;
  uint32_t frame_ = 0;
  std::string tooltip_;
  wxTimer timer_;
  ArtId shown_ = ArtId::kCount;
  std::string shown_tooltip_;
};

}  // namespace zarn
