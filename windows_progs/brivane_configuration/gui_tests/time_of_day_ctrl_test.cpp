/*
 * Exercises the time-of-day control through its text field. It covers display in a 12-hour picture
 * without seconds, stepping the field under the caret with the Up key, taking a typed time on
 * Enter, and which changes raise wxEVT_TIME_CHANGED. The fixture counts those events and keeps the
 * last date, so each test can check both the control and what it reported.
 */
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <wx/dateevt.h>
#include <wx/frame.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include "brivane_configuration/time_of_day_ctrl.h"
#include "gui/testing/gui_test.h"

namespace zarn {
namespace {

using zarn::testing::FlushEvents;
using zarn::testing::WaitFor;

class TimeOfDayCtrlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    frame_ = new wxFrame(nullptr, wxID_ANY, "time");
    // The start time has 15 seconds, which the picture has no field for and GetTime drops.
    ctrl_ = new TimeOfDayCtrl(frame_, 7, TimeOfDay{22, 30, 15}, "%I:%M %p");
    ctrl_->Bind(wxEVT_TIME_CHANGED, [this](wxDateEvent& e) {
      ++events_;
      last_ = e.GetDate();
    });
    frame_->Show();
    FlushEvents();
  }
  void TearDown() override {
    frame_->Destroy();
    FlushEvents();
  }
  wxFrame* frame_ = nullptr;
  TimeOfDayCtrl* ctrl_ = nullptr;
  int events_ = 0;
  wxDateTime last_;
};

TEST_F(TimeOfDayCtrlTest, ShowsThePictureWithoutSecondsAndStepsTheFieldUnderTheCaret) {
  EXPECT_EQ(ctrl_->text()->GetValue(), "10:30 PM");
  EXPECT_EQ(ctrl_->GetTime(), (TimeOfDay{22, 30, 0}));
  ctrl_->text()->SetFocus();
  // Caret position 4 in "10:30 PM" falls inside the minutes.
  ctrl_->text()->SetInsertionPoint(4);  // in the minutes
  wxUIActionSimulator sim;
  sim.Char(WXK_UP);
  // Simulated keys travel through the system's input queue, so the test waits for the event
  // instead of checking at once.
  ASSERT_TRUE(WaitFor([&] { return events_ == 1; }, 3000));
  EXPECT_EQ(ctrl_->GetTime(), (TimeOfDay{22, 31, 0}));
  EXPECT_EQ(last_.GetHour(), 22);
  EXPECT_EQ(last_.GetMinute(), 31);
  ctrl_->text()->SetInsertionPoint(0);  // in the hours, wrapping past midnight
  // Two steps from hour 22 give 23 and then 0, which shows as 12 AM.
  sim.Char(WXK_UP);
  sim.Char(WXK_UP);
  ASSERT_TRUE(WaitFor([&] { return events_ == 3; }, 3000));
  EXPECT_EQ(ctrl_->GetTime(), (TimeOfDay{0, 31, 0}));
  EXPECT_EQ(ctrl_->text()->GetValue(), "12:31 AM");
}

TEST_F(TimeOfDayCtrlTest, TakesATypedTimeAndPutsBackWhatReadsAsNone) {
  ctrl_->text()->SetValue("7:05 am");
  wxCommandEvent enter(wxEVT_TEXT_ENTER, ctrl_->text()->GetId());
  enter.SetEventObject(ctrl_->text());
  ctrl_->text()->GetEventHandler()->ProcessEvent(enter);
  EXPECT_EQ(ctrl_->GetTime(), (TimeOfDay{7, 5, 0}));
  EXPECT_EQ(ctrl_->text()->GetValue(), "07:05 AM");
  EXPECT_EQ(events_, 1);
  // Text that reads as no time is replaced by the last good time, with no event.
  ctrl_->text()->SetValue("teatime");
  ctrl_->text()->GetEventHandler()->ProcessEvent(enter);
  EXPECT_EQ(ctrl_->GetTime(), (TimeOfDay{7, 5, 0}));
  EXPECT_EQ(ctrl_->text()->GetValue(), "07:05 AM");
  EXPECT_EQ(events_, 1);
  ctrl_->SetTime(TimeOfDay{13, 0, 0});  // no event for the program's own changes
  EXPECT_EQ(events_, 1);
}

}  // namespace
}  // namespace zarn
