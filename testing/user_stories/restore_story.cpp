// A member of group zarn restores an earlier version of a file from the file manager: a right
// click on the file gives the menu at the pointer, the user goes down to "Restore Previous
// Version" and takes it, clicks the older version in the list and Restore, answers Yes to
// replacing the file, and the engine brings that version back from the reference server. This
// program is the file manager's host (its name starts with the host's, so the real extension,
// registered as the package registers it, loads into it); run_desktop_check.sh runs it against
// the real programs after shell_check_prepare (three backups of the member's report, each
// version kept in the home's folder "versions").
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/button.h>
#include <wx/frame.h>
#include <wx/listctrl.h>
#include <wx/msgdlg.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/weakref.h>

#include "brivane_shell/host/context_menu_host.h"
#include "check_environment.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "platform/com_runtime.h"
#include "user_input.h"
#include "window_search.h"

namespace zarn::testing {
namespace {

class RestoreStory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getuid(), 0u) << "the file manager is used by a member of group zarn, not by root";
    report_ = CheckHome() + "/sample/docs/report.txt";
    ASSERT_TRUE(demo::ReadFile(CheckHome() + "/versions/report.v1", &first_));
  }
  // What the host does with the menu of a right click: a speck of a window at the pointer with
  // the menu popped up over it; the user takes the first item with the keys. The command taken.
  static int PopUpAndTakeFirstItem(const ContextMenuHost& menus) {
    auto* anchor = new wxFrame(nullptr, wxID_ANY, "Zarn", wxGetMousePosition(), wxSize(1, 1),
                               wxFRAME_NO_TASKBAR | wxBORDER_NONE | wxSTAY_ON_TOP);
    anchor->Show();
    std::unique_ptr<wxMenu> menu(menus.menu().MakeMenu());
    wxTimer keys;
    keys.Bind(wxEVT_TIMER, [](wxTimerEvent&) {
      wxUIActionSimulator user;
      user.Char(WXK_DOWN);
      user.Char(WXK_RETURN);
    });
    keys.StartOnce(800);
    const int chosen = anchor->GetPopupMenuSelectionFromUser(*menu, wxPoint(0, 0));
    anchor->Destroy();
    FlushEvents();
    return chosen;
  }

  std::string report_;
  demo::Bytes first_;
};

TEST_F(RestoreStory, ARightClickBringsBackAnEarlierVersion) {
  platform::ComRuntime runtime;
  ContextMenuHost menus(runtime);
  // The right click: the extension's first manifest loads in the background, so the file
  // manager's menu offers the restore item a moment after the extension is loaded.
  const ShellSelection report{"", {demo::WindowsForm(report_)}};
  ASSERT_TRUE(WaitFor([&] {
    menus.Build(report);
    return menus.FindCommand("ZarnRestore").has_value();
  }, 30000));
  ASSERT_EQ(menus.menu().Items().front()->text, "Restore Previous Version");
  wxUIActionSimulator().MouseMove(300, 300);
  const int chosen = PopUpAndTakeFirstItem(menus);
  ASSERT_EQ(chosen, static_cast<int>(*menus.FindCommand("ZarnRestore")));
  EXPECT_EQ(menus.Invoke(static_cast<uint32_t>(chosen)), com::S_OK);
  menus.Clear();  // the menu closes; the dialog lives on

  wxTopLevelWindow* dialog = nullptr;
  ASSERT_TRUE(WaitFor([&] { return (dialog = FindTopLevel("Restore Files")) != nullptr; }));
  auto* versions = FindChild<wxListCtrl>(dialog);
  ASSERT_NE(versions, nullptr);
  ASSERT_EQ(versions->GetItemCount(), 3);  // the newest first
  ClickListRow(versions, 2, wxLIST_RECT_LABEL);
  ASSERT_TRUE(WaitFor([&] { return versions->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) == 2; }));
  auto* restore = FindChild<wxButton>(dialog, [](wxButton* b) { return b->GetLabelText() == "Restore"; });
  ASSERT_NE(restore, nullptr);
  wxWeakRef<wxWindow> open(dialog);
  std::string question;
  wxTEST_DIALOG(
      {
        ClickOn(restore);
        WaitFor([&] { return !open || !restore->IsEnabled(); });
      },
      ExpectDialog<wxMessageDialog>(wxID_YES, &question));
  EXPECT_EQ(question, "Zarn Remote Backup");
  EXPECT_TRUE(WaitFor([&] {
    demo::Bytes now;
    return demo::ReadFile(report_, &now) && now == first_;
  }, 90000)) << "the first version did not come back";
  for (wxWindow* w : wxTopLevelWindows) w->Destroy();
  FlushEvents();
}

}  // namespace
}  // namespace zarn::testing
