#include "selection_gui_fixture.h"

#include <filesystem>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/gauge.h>
#include <wx/msgdlg.h>
#include <wx/notebook.h>
#include <wx/radiobut.h>
#include <wx/slider.h>
#include <wx/spinctrl.h>
#include <wx/statusbr.h>
#include <wx/utils.h>
#include <wx/weakref.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/backup_sets_page.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/options_page.h"
#include "brivane_configuration/schedule_page.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "brivane_configuration/throttle_panel.h"
#include "brivane_configuration/time_of_day_ctrl.h"
#include "core/install_paths.h"
#include "core/param_names.h"
#include "core/param_store.h"
#include "core/parameters.h"
#include "core/sql_database.h"
#include "config_fixture.h"
#include "gui/link_opener.h"

namespace zarn {
namespace {

using testing::ExpectDialog;

constexpr int kWait = 60000;

// Files: top/docs a.txt 10, b.txt 20; top/music m.mp3 40. Nothing selected when the window opens.
class MainFrameTest : public testing::SelectionGuiTest {
 protected:
  void SetUp() override {
    MakeFile("top/docs/a.txt", 10);
    MakeFile("top/docs/b.txt", 20);
    MakeFile("top/music/m.mp3", 40);
    SetCacheQuota(1000);
    SetCacheQuotaUsed(0);
    ConfigurationStore::CreateSchema();
    std::filesystem::create_directories(data_.root().Under("var/lib/zarn/system"));
  }
  void TearDown() override {
    if (frame_) frame_->Destroy();
    testing::FlushEvents();
  }
  // The window on the stored configuration, not shown yet; its first pass runs.
  void Make() {
    auto store = std::make_unique<ConfigurationStore>();
    ASSERT_TRUE(store->Load());
    auto sync = std::make_unique<SelectionSync>(*store, [](std::function<void()> run) {
      wxTheApp->CallAfter(std::move(run));
    });
    frame_ = new MainFrame(std::move(store), std::move(sync));
  }
  void Open() {
    ASSERT_NO_FATAL_FAILURE(Make());
    frame_->Show();
    ASSERT_TRUE(testing::WaitFor([&] { return frame_->sync().IsIdle(); }, kWait));
    testing::FlushEvents();
  }
  // Selects a folder in the File System tab as a click on its check box does.
  void Include(const std::string& relative) {
    frame_->notebook()->SetSelection(MainFrame::kFileSystemTab);
    FolderTreeCtrl* tree = frame_->file_system_page()->tree();
    const wxTreeItemId top = tree->FindItem(Path("top"));
    ASSERT_TRUE(top.IsOk());
    tree->Expand(top);
    ASSERT_TRUE(testing::WaitFor([&] { return tree->FindItem(Path(relative)).IsOk(); }, kWait));
    tree->ToggleCheckBox(tree->FindItem(Path(relative)));
    ASSERT_TRUE(testing::WaitFor([&] { return frame_->sync().IsIdle(); }, kWait));
  }
  bool Closed() { return testing::WaitFor([&] { return !frame_; }, kWait); }
  // Stores a selected set of the user's over one folder (relative to the test's root), to be
  // scanned when the window opens.
  void StoreSet(const std::string& name, const std::string& folder) {
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    SqlStatement set = db.Prepare("INSERT INTO sets(name,user,selected) VALUES(?,1,1)");
    set.Bind(1, name);
    set.Execute();
    SqlStatement row = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(?,1,?)");
    row.Bind(1, db.GetLastRowId());
    row.Bind(2, Path(folder));
    row.Execute();
    SetSetScanPending(true);
  }
  void ClickSave() {
    wxCommandEvent click(wxEVT_BUTTON, wxID_SAVE);
    wxWindow* save = frame_->FindWindow(wxID_SAVE);
    click.SetEventObject(save);
    save->GetEventHandler()->ProcessEvent(click);
  }
  // The folder state the saved configuration holds.
  int32_t SavedState(const std::string& path) {
    ConfigurationStore saved;
    EXPECT_TRUE(saved.Load());
    return saved.file_system().GetState(path);
  }

  static bool FilterListWritten() { return std::filesystem::exists(*platform::ToPosixPath(GetFilterListPath(0))); }

  wxWeakRef<MainFrame> frame_;
};

TEST_F(MainFrameTest, TabsAreMadeOneAtATimeAndAtOnceWhenShown) {
  SetParamInt(param::kConfigWindowTab, MainFrame::kOptionsTab);
  ASSERT_NO_FATAL_FAILURE(Make());
  EXPECT_EQ(frame_->notebook()->GetSelection(), MainFrame::kOptionsTab);
  EXPECT_TRUE(frame_->IsTabBuilt(MainFrame::kOptionsTab));
  EXPECT_FALSE(frame_->IsTabBuilt(MainFrame::kSetsTab));
  frame_->notebook()->SetSelection(MainFrame::kScheduleTab);
  EXPECT_TRUE(frame_->IsTabBuilt(MainFrame::kScheduleTab));
  EXPECT_FALSE(frame_->IsTabBuilt(MainFrame::kHistoryTab));
  // The tabs not made yet have nothing changed: no question on closing.
  frame_->Show();
  frame_->Close();
  EXPECT_TRUE(Closed());

  SetParamInt(param::kConfigWindowTab, MainFrame::kSetsTab);
  Open();
  for (int tab = 0; tab < MainFrame::kTabCount; ++tab) EXPECT_TRUE(frame_->IsTabBuilt(tab)) << tab;
}

// The File System tab shown before the Backup Sets tab was made (the idle events that make it
// have not come yet) asks nothing of it.
TEST_F(MainFrameTest, TheFileSystemTabOpensBeforeTheBackupSetsTabIsMade) {
  SetParamInt(param::kConfigWindowTab, MainFrame::kOptionsTab);
  ASSERT_NO_FATAL_FAILURE(Make());
  // The first pass ends (its end is a posted call), with no idle event in between.
  for (int i = 0; i < 60000 && frame_->sync().IsRunning(); ++i) {
    wxTheApp->ProcessPendingEvents();
    wxMilliSleep(1);
  }
  ASSERT_FALSE(frame_->sync().IsRunning());
  ASSERT_FALSE(frame_->IsTabBuilt(MainFrame::kSetsTab));
  frame_->notebook()->SetSelection(MainFrame::kFileSystemTab);
  EXPECT_EQ(frame_->notebook()->GetSelection(), MainFrame::kFileSystemTab);
  EXPECT_TRUE(frame_->IsTabBuilt(MainFrame::kFileSystemTab));
}

TEST_F(MainFrameTest, SaveWritesEveryTabAndClosesTheWindow) {
  Open();
  EXPECT_EQ(frame_->GetStatusBar()->GetFieldsCount(), 4);
  Include("top/docs");
  frame_->UpdateQuotaDisplay();
  EXPECT_EQ(frame_->quota_gauge()->GetValue(), 30);
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(3), "Files: 2");

  SchedulePanel* schedule = frame_->schedule_page();
  schedule->scheduled_radio()->SetValue(true);
  schedule->time()->SetTime(TimeOfDay{4, 17, 0});
  ThrottlePanel* throttle = frame_->options_page()->throttle();
  throttle->check_box()->Set3StateValue(wxCHK_CHECKED);
  throttle->slider()->SetValue(2);
  EXPECT_TRUE(frame_->HasChanges());

  ClickSave();
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(IsConfigured());
  EXPECT_EQ(SavedState(Path("top/docs")), FOLDER_INCLUDED);
  EXPECT_FALSE(GetSchedulingAutomatic());
  EXPECT_EQ(GetScheduledTime(), (TimeOfDay{4, 17, 0}));
  EXPECT_EQ(GetThrottleSchedule(), "0:86400:65536");
  EXPECT_TRUE(GetFsScanPending());
  EXPECT_TRUE(FilterListWritten());
  EXPECT_EQ(GetParamInt(param::kConfigWindowTab, -1), MainFrame::kFileSystemTab);
}

TEST_F(MainFrameTest, ClosingWithEditsAsksAndCancelKeepsThem) {
  Open();
  Include("top/docs");
  std::string title;
  wxTEST_DIALOG(frame_->Close(), ExpectDialog<wxMessageDialog>(wxID_CANCEL, &title));
  EXPECT_EQ(title, "Save Changes?");
  ASSERT_TRUE(frame_);
  EXPECT_EQ(frame_->sync().GetFolderState(Path("top/docs")), FOLDER_INCLUDED);

  // No closes without saving anything.
  wxTEST_DIALOG(frame_->Close(), ExpectDialog<wxMessageDialog>(wxID_NO));
  ASSERT_TRUE(Closed());
  EXPECT_FALSE(IsConfigured());
  EXPECT_NE(SavedState(Path("top/docs")), FOLDER_INCLUDED);
}

TEST_F(MainFrameTest, YesThenCancelAtNoFilesSelectedKeepsTheWindowOpen) {
  Open();
  frame_->options_page()->check_box(OptionsPanel::kNotify)->SetValue(false);
  std::string second;
  wxTEST_DIALOG(frame_->Close(), ExpectDialog<wxMessageDialog>(wxID_YES),
                ExpectDialog<wxMessageDialog>(wxID_CANCEL, &second));
  // Questions after the first come from the save, once the close was put off.
  ASSERT_TRUE(testing::WaitFor([&] { return !frame_->IsSaving(); }, kWait));
  EXPECT_EQ(second, "No files selected");
  ASSERT_TRUE(frame_);
  EXPECT_FALSE(IsConfigured());
  EXPECT_TRUE(GetOptionNotify());
  // Cancel of the window never asks and never saves.
  wxCommandEvent cancel(wxEVT_BUTTON, wxID_CANCEL);
  frame_->FindWindow(wxID_CANCEL)->GetEventHandler()->ProcessEvent(cancel);
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(GetOptionNotify());
}

TEST_F(MainFrameTest, OverQuotaOkKeepsTheOptionsAndScheduleButNotTheSelection) {
  SetCacheQuota(25);
  Open();
  Include("top/docs");
  frame_->UpdateQuotaDisplay();
  EXPECT_EQ(frame_->quota_gauge()->GetValue(), 1000);
  frame_->options_page()->check_box(OptionsPanel::kNotify)->SetValue(false);
  frame_->schedule_page()->warning_days()->SetValue(12);
  std::string title;
  wxTEST_DIALOG(ClickSave(); ASSERT_TRUE(testing::WaitFor([&] { return !frame_ || !frame_->IsSaving(); }, kWait)),
                ExpectDialog<wxMessageDialog>(wxID_OK, &title));
  EXPECT_EQ(title, "Over Quota");
  ASSERT_TRUE(Closed());
  EXPECT_FALSE(GetOptionNotify());
  EXPECT_EQ(GetWarningDays(), 12);
  EXPECT_NE(SavedState(Path("top/docs")), FOLDER_INCLUDED);
  EXPECT_FALSE(IsConfigured());
}

TEST_F(MainFrameTest, AFailedSaveKeepsTheWindowAndWritesNeitherConfiguredNorTheFilterList) {
  Open();
  Include("top/docs");
  // The configuration file cannot be written: its folder is gone.
  std::filesystem::remove_all(std::filesystem::path(ConfigurationStore::FilePath()).parent_path());
  std::string title;
  wxTEST_DIALOG(ClickSave(); ASSERT_TRUE(testing::WaitFor([&] { return !frame_ || !frame_->IsSaving(); }, kWait)),
                ExpectDialog<wxMessageDialog>(wxID_OK, &title));
  EXPECT_EQ(title, "Error Saving Configuration");
  ASSERT_TRUE(frame_);
  EXPECT_EQ(frame_->sync().GetFolderState(Path("top/docs")), FOLDER_INCLUDED);
  EXPECT_FALSE(IsConfigured());
  EXPECT_FALSE(FilterListWritten());
  EXPECT_TRUE(frame_->FindWindow(wxID_SAVE)->IsEnabled());
}

TEST_F(MainFrameTest, AnUnknownQuotaShowsTheSizeAloneAndSkipsTheQuotaTest) {
  SetCacheQuota(-1);
  Open();
  EXPECT_EQ(frame_->GetStatusBar()->GetFieldsCount(), 2);
  EXPECT_EQ(frame_->quota_gauge(), nullptr);
  EXPECT_EQ(wxWindow::FindWindowByLabel("Increase &Quota", frame_), nullptr);
  Include("top/music");
  frame_->UpdateQuotaDisplay();
  EXPECT_EQ(frame_->GetStatusBar()->GetStatusText(1), "Files: 1");
  ClickSave();
  ASSERT_TRUE(Closed());
  EXPECT_EQ(SavedState(Path("top/music")), FOLDER_INCLUDED);
}

TEST_F(MainFrameTest, TheProtectedFilesChoiceIsSavedWithTheSelection) {
  Open();
  Include("top/music");
  wxCheckBox* protected_files = frame_->options_page()->check_box(OptionsPanel::kProtectedFiles);
  protected_files->SetValue(true);
  wxCommandEvent toggled(wxEVT_CHECKBOX, protected_files->GetId());
  toggled.SetEventObject(protected_files);
  protected_files->GetEventHandler()->ProcessEvent(toggled);
  EXPECT_FALSE(GetOptionGrayList());
  // Saved while the black list is still being rebuilt: the save waits for it.
  ClickSave();
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(GetOptionGrayList());
  EXPECT_TRUE(IsConfigured());
  EXPECT_EQ(SavedState(Path("top/music")), FOLDER_INCLUDED);
}

// A folder unticked with a click on its box and the Backup Sets tab clicked straight after,
// before the toggle has run (it runs once the click is handled): the set's file list, which
// showed the folder's files ticked, shows them unticked once the selection has settled.
TEST_F(MainFrameTest, AnUntickMadeAsTheTabChangesReachesTheSetsFileList) {
  StoreSet("Docs", "top/docs");
  SetParamInt(param::kConfigWindowTab, MainFrame::kSetsTab);
  Open();
  BackupSetsPage* sets = frame_->backup_sets_page();
  ASSERT_EQ(sets->set_list()->GetItemCount(), 1);
  sets->set_list()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  SetFileListCtrl* files = sets->file_list();
  ASSERT_EQ(files->GetItemCount(), 2);
  EXPECT_EQ(files->RowStateImage(0), 2);

  ASSERT_TRUE(testing::ClickNotebookTab(frame_->notebook(), MainFrame::kFileSystemTab));
  FolderTreeCtrl* tree = frame_->file_system_page()->tree();
  tree->Expand(tree->FindItem(Path("top")));
  ASSERT_TRUE(testing::WaitFor([&] { return tree->FindItem(Path("top/docs")).IsOk(); }, kWait));
  const wxTreeItemId docs = tree->FindItem(Path("top/docs"));
  // The user's next click, on the Backup Sets tab, is taken before the toggle the box's click
  // left for later has run.
  tree->Bind(wxEVT_LEFT_DOWN, [this](wxMouseEvent& event) {
    wxTheApp->CallAfter([this] { frame_->notebook()->SetSelection(MainFrame::kSetsTab); });
    event.Skip();
  });
  testing::ClickAt(tree, testing::TreeImageStartAt(tree, docs) + wxPoint(2, 0));
  ASSERT_TRUE(testing::WaitFor([&] {
    return frame_->notebook()->GetSelection() == MainFrame::kSetsTab &&
           frame_->sync().GetFolderState(Path("top/docs")) == FOLDER_EXCLUDED && frame_->sync().IsIdle();
  }, kWait));
  EXPECT_EQ(files->RowStateImage(0), 1);
  EXPECT_EQ(files->RowStateImage(1), 1);
}

// On the Backup Sets tab a set's note never lies over the file list beside the sets: after the
// pointer rested a second on Music's box, a click straight on a box of the file list on the right
// takes that file out (and the next one puts it back).
TEST_F(MainFrameTest, ASetsNoteNeverTakesTheClickMeantForAFilesBox) {
  StoreSet("docs", "top/docs");
  StoreSet("music", "top/music");
  SetParamInt(param::kConfigWindowTab, MainFrame::kSetsTab);
  Open();
  BackupSetsPage* sets = frame_->backup_sets_page();
  BackupSetListCtrl* list = sets->set_list();
  ASSERT_EQ(list->GetItemCount(), 2);
  list->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
  SetFileListCtrl* files = sets->file_list();
  ASSERT_EQ(files->GetItemCount(), 2);
  for (int click = 0; click < 4; ++click) {
    const long row = click % 2;
    const int image = files->RowStateImage(row);
    const testing::SeenNote note = testing::HoverOnBox(list, 1);
    EXPECT_EQ(note.text.rfind("music\n", 0), 0u) << note.text;
    EXPECT_FALSE(note.rect.IsEmpty());
    EXPECT_FALSE(note.rect.Intersects(files->GetScreenRect()));
    EXPECT_FALSE(note.rect.Intersects(list->GetScreenRect()));
    testing::ClickListRow(files, row, wxLIST_RECT_ICON, 3);
    EXPECT_TRUE(testing::WaitFor([&] { return files->RowStateImage(row) != image; }, kWait)) << click;
  }
}

// Acts on the set editor as the user does while it is open; the modal result is act's.
class ActOnEditor : public wxExpectModalBase<BackupSetEditor, ActOnEditor> {
 public:
  explicit ActOnEditor(std::function<int(BackupSetEditor*)> act) : act_(std::move(act)) {}

 protected:
  int OnInvoked(BackupSetEditor* editor) const override { return act_(editor); }

 private:
  std::function<int(BackupSetEditor*)> act_;
};

// A folder unticked in the File System tab is out of its set in every view: the set list counts
// neither its files nor their size, and the set editor shows it unticked (its set partly ticked).
// Ticked again in the editor, the set takes it again, in every view too.
TEST_F(MainFrameTest, AFolderUntickedInTheFileSystemTabIsOutOfItsSetInEveryView) {
  MakeFile("top/docs/old/c.txt", 40);
  StoreSet("docs", "top/docs");
  SetParamInt(param::kConfigWindowTab, MainFrame::kSetsTab);
  Open();
  BackupSetListCtrl* list = frame_->backup_sets_page()->set_list();
  ASSERT_EQ(list->GetItemCount(), 1);
  auto shown = [&](const char* files, const char* size) {
    return testing::WaitFor([&] {
      return frame_->sync().IsIdle() && list->RowText(0, kSetFiles) == files && list->RowText(0, kSetSize) == size;
    }, kWait);
  };
  EXPECT_TRUE(shown("3", "70 bytes")) << list->RowText(0, kSetFiles) << " " << list->RowText(0, kSetSize);

  // Unticked with a click on its box in the File System tab.
  ASSERT_TRUE(testing::ClickNotebookTab(frame_->notebook(), MainFrame::kFileSystemTab));
  FolderTreeCtrl* tree = frame_->file_system_page()->tree();
  auto open_to = [](FolderTreeCtrl* t, const std::vector<std::string>& folders) {
    for (const std::string& folder : folders) {
      ASSERT_TRUE(testing::WaitFor([&] { return !t->IsListing() && t->FindItem(folder).IsOk(); }, kWait)) << folder;
      t->Expand(t->FindItem(folder));
    }
  };
  open_to(tree, {Path("top"), Path("top/docs")});
  ASSERT_TRUE(testing::WaitFor([&] { return !tree->IsListing() && tree->FindItem(Path("top/docs/old")).IsOk(); }, kWait));
  testing::ClickAt(tree, testing::TreeImageStartAt(tree, tree->FindItem(Path("top/docs/old"))) + wxPoint(2, 0));
  ASSERT_TRUE(testing::WaitFor([&] { return frame_->sync().GetFolderState(Path("top/docs/old")) == FOLDER_EXCLUDED; }, kWait));
  ASSERT_TRUE(testing::ClickNotebookTab(frame_->notebook(), MainFrame::kSetsTab));
  EXPECT_TRUE(shown("2", "30 bytes")) << list->RowText(0, kSetFiles) << " " << list->RowText(0, kSetSize);

  // The editor shows the set as it takes files. Cancel changes nothing.
  auto check_in_editor = [&](BackupSetEditor* editor, CheckImage docs, CheckImage old) {
    FolderTreeCtrl* folders = editor->folders()->tree();
    open_to(folders, {Path("top"), Path("top/docs")});
    EXPECT_TRUE(testing::WaitFor([&] { return !folders->IsListing() && folders->FindItem(Path("top/docs/old")).IsOk(); }, kWait));
    EXPECT_EQ(folders->CheckOf(folders->FindItem(Path("top/docs"))), docs);
    EXPECT_EQ(folders->CheckOf(folders->FindItem(Path("top/docs/old"))), old);
    return folders;
  };
  wxTEST_DIALOG(list->EditRow(0), ActOnEditor([&](BackupSetEditor* editor) {
                  check_in_editor(editor, CheckImage::kPartial, CheckImage::kUnchecked);
                  return wxID_CANCEL;
                }));
  EXPECT_TRUE(frame_->sync().LockSetsForReading()->sets[0].folders().GetState(Path("top/docs/old")) == FOLDER_INCLUDED);

  // Ticked again in the editor and saved: the set takes it again.
  wxTEST_DIALOG(list->EditRow(0), ActOnEditor([&](BackupSetEditor* editor) {
                  FolderTreeCtrl* folders = check_in_editor(editor, CheckImage::kPartial, CheckImage::kUnchecked);
                  // What a click on its box does (the editor is not on the screen under the hook).
                  folders->ToggleCheckBox(folders->FindItem(Path("top/docs/old")));
                  EXPECT_EQ(folders->CheckOf(folders->FindItem(Path("top/docs/old"))), CheckImage::kChecked);
                  return static_cast<int>(wxID_SAVE);
                }));
  EXPECT_TRUE(shown("3", "70 bytes")) << list->RowText(0, kSetFiles) << " " << list->RowText(0, kSetSize);
  EXPECT_EQ(frame_->sync().GetFileState(Path("top/docs/old/c.txt")), FOLDER_INCLUDED);
  // The File System tab's untick is gone.
  for (const SelectionSync::FolderChoice& choice : frame_->sync().ListFileSystemChoicesUnder(Path("top/docs")))
    EXPECT_FALSE(choice.unticked) << choice.item.path;
}

// The window fits the screen it opens on, also when it was last closed larger than this screen
// and far from its top left corner (a larger screen's). ctest runs this also on a screen of
// 1024 x 768 (...OnASmallScreen).
TEST_F(MainFrameTest, TheWindowFitsTheScreenWhateverSizeWasStored) {
  const std::pair<int, int> sizes[] = {{-1, -1}, {3000, 2000}, {900, 700}};
  for (const auto& size : sizes) {
    SetParamPair(param::kConfigWindowSize, size);
    SetParamPair(param::kConfigWindowLocation, {size.first == -1 ? -1 : 700, size.first == -1 ? -1 : 500});
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_TRUE(testing::WaitFor([&] { return frame_->IsShownOnScreen(); }, kWait));
    testing::FlushEvents();
    EXPECT_TRUE(testing::FitsItsDisplay(frame_)) << size.first << "x" << size.second;
    frame_->Destroy();
    testing::FlushEvents();
  }
}

TEST_F(MainFrameTest, IncreaseQuotaOpensThePurchasePageOverHttps) {
  std::string opened;
  ScopedLinkOpenerOverride opener([&](const std::string&, const std::string& target) {
    opened = target;
    return true;
  });
  Open();
  wxWindow* increase = wxWindow::FindWindowByLabel("Increase &Quota", frame_);
  ASSERT_NE(increase, nullptr);
  wxCommandEvent click(wxEVT_BUTTON, increase->GetId());
  increase->GetEventHandler()->ProcessEvent(click);
  EXPECT_EQ(opened.rfind("https://", 0), 0u) << opened;
  EXPECT_NE(opened.find("/buyquota.html"), std::string::npos) << opened;
}

}  // namespace
}  // namespace zarn
