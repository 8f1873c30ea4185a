// The configuration program's main window inside this test, run by a member of group zarn who is
// not root, against the real engine, filter daemon and reference server that run_desktop_check.sh
// set up in a temporary root (and conf_check_prepare filled: the sample and pictures folders in
// ZARN_CHECK_HOME, one set of the sample). The user unticks a folder of the set's selection,
// adds a set of pictures with an extension rule and a date rule in the set editor, schedules a
// daily backup at a minute soon to come, limits the bandwidth and saves; then a file appears in
// the unticked folder. The engine's scheduler starts the run in that minute; the run backs up
// exactly what is left and what both rules of the new set match, as the stored manifest shows,
// no faster than the limit.
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/choice.h>
#include <wx/datectrl.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/textctrl.h>
#include <wx/weakref.h>

#include <unistd.h>

#include <ctime>
#include <functional>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/model/selection_sync.h"
#include "brivane_configuration/options_page.h"
#include "brivane_configuration/rule_row.h"
#include "brivane_configuration/schedule_page.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "brivane_configuration/set_scan_dialog.h"
#include "brivane_configuration/throttle_panel.h"
#include "brivane_configuration/time_of_day_ctrl.h"
#include "check_environment.h"
#include "core/configuration_store.h"
#include "core/parameters.h"
#include "core/pipe_message.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "user_input.h"
#include "window_search.h"

namespace zarn::testing {
namespace {

namespace fs = std::filesystem;

class ConfEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getuid(), 0u) << "the window is used by a member of group zarn, not by root";
    const std::string home = CheckHome();
    ASSERT_FALSE(home.empty());
    sample_ = home + "/sample";
    pictures_ = home + "/pictures";
  }
  static int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }
  void TearDown() override {
    if (frame_) frame_->Destroy();
    FlushEvents();
  }
  // Opens the folder tree down to a folder, one level at a time, as clicks on the buttons do.
  wxTreeItemId ExpandTo(FolderTreeCtrl* tree, const std::string& path) {
    wxTreeItemId item;
    for (size_t end = path.find('\\');; end = path.find('\\', end + 1)) {
      const std::string prefix = end == std::string::npos ? path : path.substr(0, end == 2 ? 3 : end);
      EXPECT_TRUE(WaitFor([&] { return !tree->IsListing() && tree->FindItem(prefix).IsOk(); }, 30000)) << prefix;
      item = tree->FindItem(prefix);
      if (!item.IsOk() || end == std::string::npos) return item;
      tree->Expand(item);
    }
  }

  std::string sample_, pictures_;
  wxWeakRef<MainFrame> frame_;
};

TEST_F(ConfEndToEnd, WhatTheUserSavesIsWhatTheEngineBacksUp) {
  demo::StatusReader status;
  ASSERT_TRUE(status.Connect(demo::Clock::now() + std::chrono::seconds(60)));
  auto store = std::make_unique<ConfigurationStore>();
  ASSERT_TRUE(store->Load());
  auto sync = std::make_unique<SelectionSync>(*store, [](std::function<void()> run) {
    wxTheApp->CallAfter(std::move(run));
  });
  frame_ = new MainFrame(std::move(store), std::move(sync));
  frame_->Show();
  ASSERT_TRUE(WaitFor([&] { return frame_->sync().IsIdle(); }, 60000));

  // The File System tab: the set selects the whole sample; the user unticks "skip" with a click
  // on its check box, the left end of the folder's picture.
  frame_->notebook()->SetSelection(MainFrame::kFileSystemTab);
  FolderTreeCtrl* tree = frame_->file_system_page()->tree();
  const std::string skip = demo::WindowsForm(sample_ + "/skip");
  const wxTreeItemId item = ExpandTo(tree, skip);
  ASSERT_TRUE(item.IsOk());
  EXPECT_EQ(tree->CheckOf(item), CheckImage::kChecked);
  ASSERT_TRUE(ClickTreeCheckBox(tree, item));
  EXPECT_TRUE(WaitFor([&] { return tree->CheckOf(item) == CheckImage::kUnchecked; }, 30000));

  // The Backup Sets tab: a new set of the pictures folder with two rules joined by "And", file
  // type "jpg" and last modified after a date 30 days ago. Its scan runs before it joins the list.
  frame_->notebook()->SetSelection(MainFrame::kSetsTab);
  ASSERT_EQ(frame_->notebook()->GetSelection(), MainFrame::kSetsTab);
  // Leaving the File System tab passed its folder choice on to the sets.
  ASSERT_TRUE(WaitFor([&] { return frame_->sync().IsIdle(); }, 60000));
  BackupSetListCtrl* sets = frame_->backup_sets_page()->set_list();
  const wxDateTime since = wxDateTime::Today() - wxDateSpan::Days(30);
  auto edit = [&](BackupSetEditor* editor) {
    editor->Show();
    editor->name_field()->ChangeValue("Pictures");
    FolderTreeCtrl* folders = FindChild<FolderTreeCtrl>(editor);
    EXPECT_TRUE(folders);
    if (!folders) return static_cast<int>(wxID_CANCEL);
    const wxTreeItemId picked = ExpandTo(folders, demo::WindowsForm(pictures_));
    EXPECT_TRUE(picked.IsOk());
    if (!picked.IsOk()) return static_cast<int>(wxID_CANCEL);
    folders->ToggleCheckBox(picked);
    EXPECT_EQ(folders->CheckOf(picked), CheckImage::kChecked);

    editor->AddRuleAfter(-1);
    RulePanel* type = editor->row(0);
    Choose(type->field(), RULE_FILE_TYPE);
    type->value_text()->ChangeValue("jpg");
    editor->AddRuleAfter(0);
    RulePanel* date = editor->row(1);
    EXPECT_FALSE(date->ShowsOr());
    Choose(date->field(), RULE_MODIFIED);
    Choose(date->value_operator(), 1);  // "after"
    date->first_date()->SetValue(since);
    FlushEvents();
    return static_cast<int>(editor->Save() ? wxID_SAVE : wxID_CANCEL);
  };
  // A scan that outlasts its start delay shows its dialog: it is let run to its end.
  auto scan = [](SetScanDialog* dialog) {
    EXPECT_TRUE(WaitFor([&] { return dialog->done(); }, 60000));
    return static_cast<int>(SetScanDialog::kScanDoneId);
  };
  const int set_rows = sets->GetItemCount();
  wxTEST_DIALOG(sets->AddSet(), DriveDialog<BackupSetEditor>(edit),
                DriveDialog<SetScanDialog>(scan).Optional());
  ASSERT_EQ(sets->GetItemCount(), set_rows + 1);
  EXPECT_EQ(sets->RowText(set_rows, 0), "Pictures");
  EXPECT_GT(frame_->backup_sets_page()->change_count(), 0);

  // Daily at a minute that begins at least 25 s from now, so that the save lands before it
  // however slow the machine, and after the engine's first scheduling decision, which only
  // notes that it has started. The scheduler decides about every 20 s: the run starts within
  // that minute. A bandwidth limit all day (65536 bits per second).
  ASSERT_TRUE(WaitFor([] { return GetLastUnscheduledBackup() != 0; }, 90000));
  const int64_t due = (Now() + 25 + 59) / 60 * 60;
  const time_t due_time = static_cast<time_t>(due);
  struct tm local = {};
  localtime_r(&due_time, &local);
  const TimeOfDay minute{local.tm_hour, local.tm_min, 0};
  SchedulePanel* schedule = frame_->schedule_page();
  schedule->scheduled_radio()->SetValue(true);
  schedule->time()->SetTime(minute);
  ThrottlePanel* throttle = frame_->options_page()->throttle();
  throttle->check_box()->Set3StateValue(wxCHK_CHECKED);
  throttle->always_radio()->SetValue(true);
  throttle->slider()->SetValue(2);

  // Closing asks first; Cancel keeps the window and every edit.
  std::string title;
  wxTEST_DIALOG(frame_->Close(), ExpectDialog<wxMessageDialog>(wxID_CANCEL, &title));
  EXPECT_EQ(title, "Save Changes?");
  ASSERT_TRUE(frame_);
  EXPECT_EQ(tree->CheckOf(item), CheckImage::kUnchecked);

  ClickOn(frame_->FindWindow(wxID_SAVE));
  ASSERT_TRUE(WaitFor([&] { return !frame_; }, 60000));
  // A file made in "skip" after the save stays out too, although the set takes it.
  ASSERT_TRUE(demo::WriteTree(sample_, {{"skip/later.txt", "Made after the save.\n"}}));
  EXPECT_TRUE(IsConfigured());
  EXPECT_FALSE(GetSchedulingAutomatic());
  EXPECT_EQ(GetScheduledTime(), minute);
  EXPECT_EQ(GetScheduledInterval(), 1);
  EXPECT_EQ(GetThrottleSchedule(), "0:86400:65536");
  demo::Say("  saved %lld s before the scheduled minute\n", static_cast<long long>(due - Now()));
  ASSERT_LT(Now(), due + 30) << "the save came too late for the scheduled minute";

  // The scheduler starts the run in that minute, not before; it backs up the sample without
  // "skip" (neither what was there nor what came later), no faster than the limit.
  int64_t started_at = 0;
  demo::Clock::time_point started;
  demo::FollowOptions follow;
  follow.start_within_s = static_cast<int>(due - Now()) + 90;
  follow.on_message = [&](const PipeMessage& m) {
    if (m.code == MSG_BACKUP_START && started_at == 0) {
      started_at = Now();
      started = demo::Clock::now();
    }
  };
  const demo::RunReport run = demo::FollowBackup(status, follow.start_within_s + 120, follow);
  const double seconds = std::chrono::duration<double>(demo::Clock::now() - started).count();
  demo::PrintRun("scheduled backup", run);
  demo::Say("  started %lld s into its minute, %.1f s long\n", static_cast<long long>(started_at - due), seconds);
  ASSERT_TRUE(run.started);
  EXPECT_GE(started_at, due);
  EXPECT_LT(started_at, due + 90);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.result, 0);
  // 8192 bytes a second at most, less what the first second may send at once.
  EXPECT_GE(seconds, static_cast<double>(run.bytes_sent) / 8192.0 - 1.5)
      << run.bytes_sent << " bytes in " << seconds << " s";
  std::set<std::string> stored;
  for (const auto& [relative, version] : demo::LatestVersions(demo::WindowsForm(sample_))) stored.insert(relative);
  EXPECT_EQ(stored, (std::set<std::string>{"keep\\notes.txt", "keep\\report.doc"}));
  stored.clear();
  for (const auto& [relative, version] : demo::LatestVersions(demo::WindowsForm(pictures_))) stored.insert(relative);
  EXPECT_EQ(stored, (std::set<std::string>{"beach.jpg", "trip\\hills.jpg"}));
}

}  // namespace
}  // namespace zarn::testing
