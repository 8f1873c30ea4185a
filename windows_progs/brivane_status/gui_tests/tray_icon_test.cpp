#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wx/menu.h>
#include <wx/taskbar.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "brivane_status/about_dialog.h"
#include "brivane_status/progress_panel.h"
#include "brivane_status/status_frame.h"
#include "core/parameters.h"
#include "gui/testing/gui_test.h"
#include "status_fixture.h"

namespace zarn::testing {
namespace {

// A real notification area on the test's display.
class Trayer {
 public:
  Trayer() {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("trayer", "trayer", "--edge", "top", "--align", "right", "--widthtype", "request",
             "--height", "24", static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~Trayer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class TrayIconTest : public StatusProgramTest {};

TEST_F(TrayIconTest, IconStatesFramesTooltipAndMenuInARealTray) {
  Trayer tray;
  ASSERT_TRUE(tray.started());
  ASSERT_TRUE(WaitFor([] { return wxTaskBarIcon::IsAvailable(); }, 20000)) << "trayer did not come up";
  StartProgram();
  program_->status_frame()->Hide();
  StatusTrayIcon* icon = panel()->tray_icon();
  ASSERT_TRUE(WaitFor([&] { return icon->IsIconInstalled() && icon->tooltip() == "Ready for backup"; }));
  EXPECT_EQ(icon->shown_picture(), ArtId::kTrayGood);

  engine_->SendNotice(MSG_BACKUP_START);
  ASSERT_TRUE(WaitFor([&] { return icon->state() == TRAY_PROGRESS; }));
  // The animation steps through progress0..15 and wraps; a new tooltip shows at the next frame.
  const uint32_t start = icon->frame();
  for (uint32_t i = 1; i <= 16; ++i) {
    icon->Tick();
    EXPECT_EQ(icon->shown_picture(), TrayProgressFrame(static_cast<int>((start + i) % 16)));
  }
  icon->SetTooltip("Backup in progress");
  icon->Tick();
  EXPECT_TRUE(icon->IsIconInstalled());
  engine_->SendNotice(MSG_BACKUP_STOP, 0);
  ASSERT_TRUE(WaitFor([&] { return icon->state() == TRAY_GOOD; }));

  // The menu reflects options.suspend each time it opens, also after another program wrote it.
  SetSuspended(true);
  std::unique_ptr<wxMenu> menu(icon->CreatePopupMenu());
  ASSERT_NE(menu->FindItem(StatusTrayIcon::ID_TRAY_STATUS), nullptr);
  ASSERT_NE(menu->FindItem(StatusTrayIcon::ID_TRAY_CONFIGURE), nullptr);
  ASSERT_NE(menu->FindItem(wxID_ABOUT), nullptr);
  EXPECT_TRUE(menu->IsChecked(StatusTrayIcon::ID_TRAY_SUSPEND));
  SetSuspended(false);
  menu.reset(icon->CreatePopupMenu());
  EXPECT_FALSE(menu->IsChecked(StatusTrayIcon::ID_TRAY_SUSPEND));

  // Checking Suspend stops the running backup; unchecking sends nothing.
  wxCommandEvent suspend(wxEVT_MENU, StatusTrayIcon::ID_TRAY_SUSPEND);
  icon->ProcessEvent(suspend);
  EXPECT_TRUE(IsSuspended());
  EXPECT_EQ(engine_->NextCommand(), MSG_BACKUP_STOP);
  icon->ProcessEvent(suspend);
  EXPECT_FALSE(IsSuspended());
  EXPECT_EQ(engine_->NextCommand(1000), 0xFFFFFFFFu);

  // Status shows the window.
  wxCommandEvent status(wxEVT_MENU, StatusTrayIcon::ID_TRAY_STATUS);
  icon->ProcessEvent(status);
  EXPECT_TRUE(program_->status_frame()->IsShown());
}

// The icon as a user meets it: the right button's menu (an item chosen by its key, as menus take
// them) and a double click, on the icon in the tray at the screen's top right corner.
TEST_F(TrayIconTest, TheIconsMenuAndDoubleClickTakeTheMouse) {
  Trayer tray;
  ASSERT_TRUE(tray.started());
  ASSERT_TRUE(WaitFor([] { return wxTaskBarIcon::IsAvailable(); }, 20000)) << "trayer did not come up";
  SetSuspended(false);
  StartProgram();
  StatusFrame* frame = program_->status_frame();
  frame->Hide();
  StatusTrayIcon* icon = panel()->tray_icon();
  ASSERT_TRUE(WaitFor([&] { return icon->IsIconInstalled(); }));
  WaitFor([] { return false; }, 500);  // the tray has placed it
  int width = 0, height = 0;
  wxDisplaySize(&width, &height);
  const wxPoint spot(width - 13, 12);

  wxUIActionSimulator sim;
  wxTimer choose;
  choose.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { sim.Char('u'); });  // "S&uspend"
  choose.StartOnce(700);
  sim.MouseMove(spot);
  FlushEvents();
  sim.MouseClick(wxMOUSE_BTN_RIGHT);
  ASSERT_TRUE(WaitFor([] { return IsSuspended(); }, 10000)) << "the menu did not come or take the key";
  EXPECT_EQ(engine_->NextCommand(), MSG_BACKUP_STOP);

  // "&About": the box, closed with its OK.
  WhenModal<AboutDialog> about([](AboutDialog* box) { ClickOn(box->FindWindow(AboutDialog::kOkId)); });
  choose.Bind(wxEVT_TIMER, [&](wxTimerEvent&) { sim.Char('a'); });
  choose.StartOnce(700);
  sim.MouseClick(wxMOUSE_BTN_RIGHT);
  ASSERT_TRUE(WaitFor([&] { return about.done(); }, 10000)) << "no about box";
  FlushEvents();
  EXPECT_FALSE(frame->IsShown());

  sim.MouseMove(spot);
  sim.MouseDblClick();
  EXPECT_TRUE(WaitFor([&] { return frame->IsShown(); }, 10000));
}

TEST_F(TrayIconTest, WithoutATrayTheWindowShowsItself) {
  ASSERT_FALSE(wxTaskBarIcon::IsAvailable());  // bare Xvfb
  StatusProgram::Options options;
  options.service_gate = std::make_unique<ServiceGateStub>();
  program_ = std::make_unique<StatusProgram>(std::move(options));
  program_->Start();
  EXPECT_TRUE(program_->status_frame()->IsShown());
}

}  // namespace
}  // namespace zarn::testing
