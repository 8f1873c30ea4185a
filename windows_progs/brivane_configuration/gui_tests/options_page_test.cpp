/*
 * Drives the options page inside a real frame against stored parameters. Each test sets
 * parameters, opens the page, works its controls as a user would and checks what Save writes back.
 * The fixture builds on the selection GUI fixture, so the fake volumes and the configuration store
 * exist before Open. Only the test of the protected-files choice makes a SelectionSync, and the
 * page receives it as a raw pointer. HasChanged is checked around each Save to show which controls
 * count as unsaved changes.
 */
#include "selection_gui_fixture.h"

#include <algorithm>

#include <wx/checkbox.h>
#include <wx/frame.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/stattext.h>

#include "brivane_configuration/options_page.h"
#include "brivane_configuration/throttle_panel.h"
#include "brivane_configuration/time_of_day_ctrl.h"
#include "core/parameters.h"

namespace zarn {
namespace {

// Milliseconds to wait for the page's background work to report idle.
constexpr int kWait = 60000;

class OptionsPageTest : public testing::SelectionGuiTest {
 protected:
  // The frame goes first, then the pending events run, and only then is the sync freed, because
  // the page was given the sync as a raw pointer.
  void TearDown() override {
    if (frame_) frame_->Destroy();
    testing::FlushEvents();
    sync_.reset();
  }
  void Open(SelectionSync* sync = nullptr) {
    frame_ = new wxFrame(nullptr, wxID_ANY, "options");
    page_ = new OptionsPanel(frame_, wxID_ANY, sync, [this] { ++selection_changes_; });
    frame_->SetClientSize(page_->GetBestSize());  // room for every control: none squeezed
    frame_->Show();
    testing::FlushEvents();
  }
  // Clicks a box as the user does: the value flips and the box tells its handler.
  void Click(OptionsPanel::Row row) {
    wxCheckBox* box = page_->check_box(row);
    // SetValue alone sends no wxEVT_CHECKBOX, so the event is built here and processed with the
    // new value.
    box->SetValue(!box->GetValue());
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(box->GetValue());
    box->GetEventHandler()->ProcessEvent(event);
  }

  std::unique_ptr<SelectionSync> sync_;
  wxFrame* frame_ = nullptr;
  OptionsPanel* page_ = nullptr;
  int selection_changes_ = 0;
};

TEST_F(OptionsPageTest, ShowsTheStoredOptionsAndSavesOnlyWhatTheMainWindowAsksFor) {
  SetOptionAutoLogin(false);
  // Seconds of the day: the segments break at 21600 (6:00) and 79200 (22:00). The outer two share
  // one rate and the middle one carries -1. The controls show this as the hours choice from 22:00
  // to 6:00 at slider step 3.
  SetThrottleSchedule("0:21600:131072\n21600:79200:-1\n79200:86400:131072");
  Open();
  EXPECT_FALSE(page_->check_box(OptionsPanel::kAutoLogin)->GetValue());
  EXPECT_TRUE(page_->check_box(OptionsPanel::kNotify)->GetValue());
  EXPECT_TRUE(page_->check_box(OptionsPanel::kOpenFiles)->IsEnabled());
  ThrottlePanel* throttle = page_->throttle();
  EXPECT_EQ(throttle->check_box()->Get3StateValue(), wxCHK_CHECKED);
  EXPECT_TRUE(throttle->hours_radio()->GetValue());
  EXPECT_EQ(throttle->slider()->GetValue(), 3);
  EXPECT_EQ(throttle->start_time()->GetTime(), (TimeOfDay{22, 0, 0}));
  EXPECT_EQ(throttle->end_time()->GetTime(), (TimeOfDay{6, 0, 0}));
  EXPECT_TRUE(throttle->start_time()->IsEnabled());
  EXPECT_FALSE(page_->HasChanged());

  // Tooltips take effect at once and are no change left to save.
  Click(OptionsPanel::kTooltips);
  EXPECT_FALSE(GetOptionTooltips());
  EXPECT_FALSE(page_->HasChanged());

  Click(OptionsPanel::kAutoLogin);
  throttle->always_radio()->SetValue(true);
  throttle->slider()->SetValue(1);
  EXPECT_TRUE(page_->HasChanged());
  EXPECT_FALSE(GetOptionAutoLogin());
  page_->Save();
  EXPECT_TRUE(GetOptionAutoLogin());
  // The always choice at slider step 1 is saved as a single segment over the whole day, 0 to
  // 86400.
  EXPECT_EQ(GetThrottleSchedule(), "0:86400:32768");
  EXPECT_FALSE(page_->HasChanged());
}

TEST_F(OptionsPageTest, WithoutAVolumeForSnapshotsOpenFilesAreOffWhichIsNoChangeOfTheUsers) {
  // A root that is only an overlay mount leaves no volume for snapshots.
  platform::FakeVolumes no_snapshots{"27 1 0:30 / / rw - overlay overlay rw\n"};
  platform::ScopedVolumesOverride use{no_snapshots};
  Open();
  wxCheckBox* open_files = page_->check_box(OptionsPanel::kOpenFiles);
  EXPECT_FALSE(open_files->IsEnabled());
  EXPECT_FALSE(open_files->GetValue());
  EXPECT_FALSE(page_->HasChanged());
  Click(OptionsPanel::kNotify);
  page_->Save();
  EXPECT_FALSE(GetOpenFileBackup());
}

TEST_F(OptionsPageTest, AThrottleTheControlsCannotShowIsKeptAsItIs) {
  // The first rate sits on no slider step, and the second schedule has a gap from 7200 to 9000.
  // Save must write both back exactly as stored.
  for (const std::string stored : {"0:86400:100000", "0:3600:32768\n3600:7200:-1\n9000:86400:32768"}) {
    SetThrottleSchedule(stored);
    Open();
    EXPECT_EQ(page_->throttle()->check_box()->Get3StateValue(), wxCHK_UNDETERMINED) << stored;
    EXPECT_FALSE(page_->throttle()->slider()->IsEnabled()) << stored;
    EXPECT_FALSE(page_->HasChanged()) << stored;
    page_->Save();
    EXPECT_EQ(GetThrottleSchedule(), stored);
    // Each pass opens a new frame, so this one is destroyed here and frame_ is cleared, leaving
    // TearDown nothing to destroy twice.
    frame_->Destroy();
    frame_ = nullptr;
    testing::FlushEvents();
  }
}

TEST_F(OptionsPageTest, TheProtectedFilesChoiceRebuildsTheBlackListAndIsSavedOnlyWithTheSelection) {
  sync_ = MakeSync();
  ASSERT_TRUE(WaitIdle(*sync_));
  std::vector<std::string> gray;
  // Collects the included folders that the black list holds now, so that the click below has
  // something to take out of it.
  for (const PathStateItem& item : GetGrayList()->ListPathsByState(2, -1)) {
    if (item.state == FOLDER_INCLUDED && IsBlackListed(item.path)) gray.push_back(item.path);
  }
  ASSERT_FALSE(gray.empty());
  Open(sync_.get());
  Click(OptionsPanel::kProtectedFiles);
  EXPECT_TRUE(page_->HasChanged());
  EXPECT_TRUE(page_->GrayListChanged());
  bool idle = false;
  // The rebuild after the click runs through the sync's workers and posted callbacks, and the page
  // calls back once it is idle.
  page_->WhenIdle([&] { idle = true; });
  ASSERT_TRUE(testing::WaitFor([&] { return idle; }, kWait));
  EXPECT_FALSE(page_->IsBusy());
  EXPECT_EQ(selection_changes_, 1);
  EXPECT_TRUE(page_->check_box(OptionsPanel::kProtectedFiles)->IsEnabled());
  // Protected folders now count: the black list the selection is counted against lost them.
  EXPECT_TRUE(std::any_of(gray.begin(), gray.end(), [](const std::string& path) { return !IsBlackListed(path); }));
  page_->Save();
  // The options Save clears the stored choice, yet HasChanged stays true because the gray-list
  // change is still to be saved with the selection.
  EXPECT_FALSE(GetOptionGrayList());
  EXPECT_TRUE(page_->HasChanged());
}

}  // namespace
}  // namespace zarn
