/*
 * Checks how the schedule page loads and saves the scheduling parameters. Each test sets
 * parameters, opens the page in a frame at its best size, changes controls and reads back what
 * Save stores. Open and Close pair up for each pass, so a test can reopen the page to see its
 * saved state. Close clears frame_, so it can run again in TearDown after a test's own Close.
 */
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/radiobut.h>
#include <wx/spinctrl.h>
#include <wx/stattext.h>

#include "brivane_configuration/schedule_page.h"
#include "brivane_configuration/time_of_day_ctrl.h"
#include "core/parameters.h"
#include "gui/testing/gui_test.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

class SchedulePageTest : public ::testing::Test {
 protected:
  void TearDown() override { Close(); }
  void Open() {
    frame_ = new wxFrame(nullptr, wxID_ANY, "schedule");
    page_ = new SchedulePanel(frame_, wxID_ANY);
    frame_->SetClientSize(page_->GetBestSize());  // room for every control: none squeezed
    frame_->Show();
    testing::FlushEvents();
  }
  void Close() {
    if (frame_) frame_->Destroy();
    frame_ = nullptr;
    testing::FlushEvents();
  }

  testing::TempDataFolder data_;
  wxFrame* frame_ = nullptr;
  SchedulePanel* page_ = nullptr;
};

TEST_F(SchedulePageTest, IntervalsLoadAsDaysOrWeeksAndSaveUnchanged) {
  struct Case {
    int64_t interval;
    int period;
    int every;
    const char* unit;
  };
  // Intervals are in days. Multiples of 7 load as weeks, such as 14 as every 2 weeks, and the
  // others load as days, such as 10 as every 10 days. The weekday choice shows only for weeks.
  for (const Case& c : {Case{1, 0, 1, "days"}, Case{10, 0, 10, "days"}, Case{14, 1, 2, "weeks"}, Case{7, 1, 1, "weeks"}}) {
    SetSchedulingAutomatic(false);
    SetScheduledInterval(c.interval);
    // Saving an unchanged page must leave this last-backup time as it was; the weekday test below
    // shows that Save also stores the weekday there.
    SetLastScheduledBackup(1700000000);
    Open();
    EXPECT_EQ(page_->period()->GetSelection(), c.period) << c.interval;
    EXPECT_EQ(page_->every()->GetValue(), c.every) << c.interval;
    EXPECT_EQ(page_->unit_label()->GetLabel(), c.unit) << c.interval;
    EXPECT_EQ(page_->weekday()->IsShown(), c.period == 1) << c.interval;
    EXPECT_TRUE(page_->every()->IsEnabled());
    EXPECT_FALSE(page_->max_load()->IsEnabled());
    EXPECT_FALSE(page_->HasChanged()) << c.interval;
    page_->Save();
    EXPECT_EQ(GetScheduledInterval(), c.interval);
    EXPECT_EQ(GetLastScheduledBackup(), 1700000000) << c.interval;
    Close();
  }
}

TEST_F(SchedulePageTest, DailyAtAChosenMinuteAndAWeekdayOnlyChangeAreSaved) {
  Open();
  ASSERT_TRUE(page_->automatic_radio()->GetValue());
  page_->scheduled_radio()->SetValue(true);
  // SetValue on a radio button sends no event, so the mode switch is sent by hand; it enables the
  // time and disables the idle controls.
  wxCommandEvent mode(wxEVT_RADIOBUTTON, SchedulePanel::kScheduledId);
  page_->scheduled_radio()->GetEventHandler()->ProcessEvent(mode);
  EXPECT_TRUE(page_->time()->IsEnabled());
  EXPECT_FALSE(page_->min_idle()->IsEnabled());
  page_->time()->SetTime(TimeOfDay{13, 47, 0});
  EXPECT_TRUE(page_->HasChanged());
  page_->Save();
  EXPECT_FALSE(GetSchedulingAutomatic());
  EXPECT_EQ(GetScheduledTime(), (TimeOfDay{13, 47, 0}));
  EXPECT_EQ(GetScheduledInterval(), 1);
  Close();

  Open();
  EXPECT_FALSE(page_->HasChanged());
  testing::Choose(page_->period(), 1);
  EXPECT_TRUE(page_->weekday()->IsShown());
  EXPECT_EQ(page_->unit_label()->GetLabel(), "weeks");
  page_->every()->SetValue(1);
  page_->Save();
  // Every 1 week is stored as an interval of 7 days.
  EXPECT_EQ(GetScheduledInterval(), 7);
  Close();

  Open();
  const int weekday = page_->weekday()->GetSelection();
  // Moves the weekday three on with wrap-around, so 5 becomes 1. Save stores it in the last
  // scheduled backup time, whose local weekday must then match.
  page_->weekday()->SetSelection((weekday + 3) % 7);
  EXPECT_TRUE(page_->HasChanged());
  page_->Save();
  EXPECT_EQ(LocalWeekday(GetLastScheduledBackup()), (weekday + 3) % 7);
}

}  // namespace
}  // namespace zarn
