/*
 * Tests WindowsToRaise, which picks the top-level windows a second start brings forward. It
 * filters them by owning user id and by window class and title. Window 6 has our user and the
 * frame class but an unrelated title, and it is never raised.
 */
#include <gtest/gtest.h>

#include "brivane_configuration/config_program.h"

namespace zarn {
namespace {

using platform::TopLevelWindow;

TEST(SecondStart, RaisesOnlyTheWindowsOfThisUsersProgram) {
  constexpr uint32_t kMe = 1000, kOther = 1001;
  const std::vector<TopLevelWindow> all = {
      {1, kDialogWindowClass, "Zarn Remote Backup Configuration Wizard", kOther},
      {2, kFrameWindowClass, "Zarn Remote Backup", kMe},
      {3, kDialogWindowClass, "Zarn Login", kOther},
      {4, kDialogWindowClass, "Zarn Login", kMe},
      {5, kFrameWindowClass, "Zarn Remote Backup (1.6.4.6) - Configuration", kOther},
      {6, kFrameWindowClass, "Some Other Window", kMe},
  };
  // Another user's wizard is not ours: our splash is raised instead, then our login dialog.
  EXPECT_EQ(WindowsToRaise(all, kMe), (std::vector<platform::WindowHandle>{2, 4}));
  // For the other user, its wizard, login dialog and configuration frame are raised, in list
  // order.
  EXPECT_EQ(WindowsToRaise(all, kOther), (std::vector<platform::WindowHandle>{1, 3, 5}));
  // User id 0 owns none of the windows, so nothing is raised.
  EXPECT_TRUE(WindowsToRaise(all, 0).empty());
}

}  // namespace
}  // namespace zarn
