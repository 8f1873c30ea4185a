#include "selection_gui_fixture.h"

#include <filesystem>

#include <wx/frame.h>
#include <wx/menu.h>
#include <wx/msgdlg.h>
#include <wx/stattext.h>
#include <wx/timer.h>
#include <wx/uiaction.h>
#include <wx/utils.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "brivane_configuration/set_editor_dialog.h"
#include "brivane_configuration/set_file_list_ctrl.h"
#include "brivane_configuration/set_scan_dialog.h"
#include "core/parameters.h"
#include "core/worker_thread.h"
#include "gui/wx_support.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

// Files: top/docs a.doc, b.doc. One set, "Documents", selected, over top/docs.
class BackupSetListCtrlTest : public testing::SelectionGuiTest {
 protected:
  void SetUp() override {
    a_ = MakeFile("top/docs/a.doc", 10);
    MakeFile("top/docs/b.doc", 20);
    std::filesystem::create_directories(data_.root().Under("var/lib/zarn/system"));
    store_.sets().sets.emplace_back("Documents", std::vector<Rule>{},
                                    FolderTree::FromList({{Path("top/docs"), FOLDER_INCLUDED}}, false), true, true);
    SetSetScanPending(true);
    sync_ = MakeSync();
    frame_ = new wxFrame(nullptr, wxID_ANY, "sets");
    list_ = new BackupSetListCtrl(frame_, wxID_ANY, *sync_);
    frame_->Show();
  }
  void TearDown() override {
    frame_->Destroy();
    testing::FlushEvents();
  }
  bool Shows(int image) {
    return testing::WaitFor([&] { return list_->RowCheckImage(0) == image; }, 60000);
  }
  std::string a_;
  std::unique_ptr<SelectionSync> sync_;
  wxFrame* frame_ = nullptr;
  BackupSetListCtrl* list_ = nullptr;
};

TEST_F(BackupSetListCtrlTest, TheCheckBoxFollowsTheSetsFilesAndShowsTheUsersSwitchAtOnce) {
  ASSERT_TRUE(Shows(3));
  sync_->ExcludeFile(a_, true);
  list_->RefreshRows();
  ASSERT_TRUE(Shows(2));
  // A partly chosen selected set is switched on whole: checked before the worker answers, and
  // its answer agrees.
  list_->ToggleRow(0);
  EXPECT_EQ(list_->RowCheckImage(0), 3);
  EXPECT_EQ(sync_->GetFileState(a_), FOLDER_INCLUDED);
  list_->ToggleRow(0);
  EXPECT_EQ(list_->RowCheckImage(0), 1);
  testing::FlushEvents();
  EXPECT_TRUE(Shows(1));
}

// Answers the next pop-up menu a window opens with the keyboard, as a user would: the n-th item
// (from 1), or none (Escape) for 0; keeps the labels the menu offered.
class PopupMenuAnswer {
 public:
  PopupMenuAnswer(wxWindow* window, int choose) : window_(window), choose_(choose) {
    window_->Bind(wxEVT_MENU_OPEN, &PopupMenuAnswer::OnOpen, this);
    timer_.Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
      wxUIActionSimulator keys;
      for (int i = 0; i < choose_; ++i) keys.Char(WXK_DOWN);
      keys.Char(choose_ > 0 ? WXK_RETURN : WXK_ESCAPE);
    });
  }
  ~PopupMenuAnswer() { window_->Unbind(wxEVT_MENU_OPEN, &PopupMenuAnswer::OnOpen, this); }
  std::vector<std::string> labels;

 private:
  void OnOpen(wxMenuEvent& event) {
    event.Skip();
    if (!event.GetMenu() || !labels.empty()) return;
    for (const wxMenuItem* item : event.GetMenu()->GetMenuItems()) labels.push_back(Utf8(item->GetItemLabelText()));
    timer_.StartOnce(300);  // once the menu is up and holds the keyboard
  }
  wxWindow* window_;
  int choose_;
  wxTimer timer_;
};

TEST_F(BackupSetListCtrlTest, TheMouseSwitchesSortsEditsAndRemovesSets) {
  {
    SelectionSync::EditSets sets = sync_->LockSetsForChange();
    sets->sets.emplace_back("Archive", std::vector<Rule>{}, FolderTree(), false, true);
  }
  list_->RefreshRows();
  frame_->SetClientSize(frame_->FromDIP(wxSize(500, 300)));
  ASSERT_TRUE(Shows(3));
  // A click on the name selects the row and switches nothing; one on the check box switches.
  testing::ClickListRow(list_, 0, wxLIST_RECT_LABEL);
  EXPECT_TRUE(list_->RowSelected(0));
  EXPECT_EQ(list_->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED), 0);
  testing::ClickListRow(list_, 0, wxLIST_RECT_ICON, 4);
  EXPECT_FALSE(list_->RowSelected(0));
  EXPECT_EQ(sync_->GetFileState(a_), FOLDER_EXCLUDED);
  EXPECT_EQ(list_->RowCheckImage(0), 1);

  // The headers sort: by name ascending, then descending (clicks apart: no double click).
  testing::ClickListHeader(list_, 0, 0.3);
  EXPECT_EQ(list_->RowText(0, 0), "Archive");
  EXPECT_EQ(list_->sort_state(0), 1);
  testing::ClickListHeader(list_, 0, 0.7);
  EXPECT_EQ(list_->RowText(0, 0), "Documents");
  EXPECT_EQ(list_->sort_state(0), 2);

  // A double click on a name opens the editor.
  std::string title;
  wxTEST_DIALOG(testing::ClickListRow(list_, 1, wxLIST_RECT_LABEL, -1, wxMOUSE_BTN_LEFT, 2),
                testing::ExpectDialog<BackupSetEditor>(wxID_CANCEL, &title));
  EXPECT_EQ(title, "Zarn Backup Set Editor");

  // The empty space below the rows offers only "Add Backup Set"; a row offers the three.
  {
    PopupMenuAnswer none(list_, 0);
    testing::ClickAt(list_, wxPoint(list_->GetClientSize().x / 2, list_->GetClientSize().y - 5), wxMOUSE_BTN_RIGHT);
    testing::WaitFor([&] { return !none.labels.empty(); }, 5000);
    EXPECT_EQ(none.labels, std::vector<std::string>{"Add Backup Set"});
  }
  {
    PopupMenuAnswer remove(list_, 3);
    wxTEST_DIALOG(testing::ClickListRow(list_, 1, wxLIST_RECT_LABEL, -1, wxMOUSE_BTN_RIGHT),
                  testing::ExpectDialog<wxMessageDialog>(wxID_YES, &title));
    EXPECT_EQ(remove.labels, (std::vector<std::string>{"Add Backup Set", "Edit Backup Set", "Remove Backup Set"}));
    EXPECT_EQ(title, "Confirm Delete");
  }
  EXPECT_EQ(list_->GetItemCount(), 1);
  EXPECT_EQ(list_->RowText(0, 0), "Documents");
}

TEST_F(BackupSetListCtrlTest, TheSetFileListSortsAndTogglesByTheMouse) {
  ASSERT_TRUE(Shows(3));
  list_->Hide();
  auto* files = new SetFileListCtrl(frame_, wxID_ANY, sync_.get(), true);
  frame_->SetClientSize(frame_->FromDIP(wxSize(600, 200)));
  files->SetSize(frame_->GetClientSize());
  int changes = 0;
  files->Bind(EVT_FILE_LIST_CHANGE, [&](wxCommandEvent&) { ++changes; });
  files->ShowPaths(sync_->LockSetsForReading()->sets[0].GetFiles());
  ASSERT_EQ(files->GetItemCount(), 2);
  auto names = [&] {
    return std::vector<std::string>{Utf8(files->GetItemText(0, 0)), Utf8(files->GetItemText(1, 0))};
  };
  // Size, ascending then descending; then name.
  testing::ClickListHeader(files, kFileSize, 0.3);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.doc", "b.doc"}));
  EXPECT_EQ(files->sort_state(kFileSize), 1);
  testing::ClickListHeader(files, kFileSize, 0.7);
  EXPECT_EQ(names(), (std::vector<std::string>{"b.doc", "a.doc"}));
  testing::ClickListHeader(files, kFileName, 0.5);
  EXPECT_EQ(names(), (std::vector<std::string>{"a.doc", "b.doc"}));
  EXPECT_EQ(files->sort_state(kFileSize), 0);

  // A click on the name selects; one on the check box takes the file out, and in again.
  testing::ClickListRow(files, 0, wxLIST_RECT_LABEL);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(files->RowStateImage(0), 2);
  testing::ClickListRow(files, 0, wxLIST_RECT_ICON, 4);
  EXPECT_EQ(changes, 1);
  EXPECT_EQ(sync_->GetFileState(a_), FOLDER_EXCLUDED);
  EXPECT_EQ(files->RowStateImage(0), 1);
  testing::ClickListRow(files, 0, wxLIST_RECT_ICON, 12);  // apart from the first: no double click
  EXPECT_EQ(sync_->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(changes, 2);
}

// The scan dialog counts the files the scan has found so far while it walks: held in the
// listing of a sub-folder, it shows the files found above it.
TEST_F(BackupSetListCtrlTest, TheScanDialogShowsTheFilesFoundSoFar) {
  MakeFile("top/docs/sub/c.doc", 5);
  class HeldFileSystem : public platform::ForwardingFileSystem {
   public:
    HeldFileSystem() : ForwardingFileSystem(platform::PosixFileSystem()) {}
    int ListFolderWalked(const std::string& path, std::vector<platform::DirEntry>* entries) override {
      if (path.size() > 4 && path.compare(path.size() - 4, 4, "\\sub") == 0) {
        held = true;
        while (!release && !ThreadShouldStop()) wxMilliSleep(1);
      }
      return ForwardingFileSystem::ListFolderWalked(path, entries);
    }
    std::atomic<bool> held{false};
    std::atomic<bool> release{false};
  };
  HeldFileSystem held;
  platform::ScopedFileSystemOverride use(held);
  BackupSet set("Docs", {}, FolderTree::FromList({{Path("top/docs"), FOLDER_INCLUDED}}, false), true, true);
  SetScanDialog dialog(frame_, wxID_ANY, *sync_, set, -1);
  std::string shown;
  wxTEST_DIALOG(EXPECT_EQ(dialog.RunScan(0), SetScanDialog::kScanDoneId),
                testing::WhileModal<SetScanDialog>([&] {
                  // While the dialog is up: the walk stands in docs\sub.
                  EXPECT_TRUE(testing::WaitFor([&] { return held.held.load(); }, 60000));
                  testing::WaitFor([&] { return Utf8(dialog.progress_text()->GetLabel()) == "Scanned so far: 2"; },
                                   60000);
                  shown = Utf8(dialog.progress_text()->GetLabel());
                  held.release = true;
                  EXPECT_TRUE(testing::WaitFor([&] { return dialog.done(); }, 60000));
                  return SetScanDialog::kScanDoneId;
                }));
  EXPECT_EQ(shown, "Scanned so far: 2");
  EXPECT_EQ(set.GetFileCount(), 3);
}

// A click on the check box of "Documents", where the user clicks it, switches the set off; the
// folder holding its files is ticked in the File System tab, so they stay selected.
TEST_F(BackupSetListCtrlTest, AClickOnTheCheckBoxSwitchesTheSetOffAndKeepsFilesATickedFolderCovers) {
  ASSERT_TRUE(Shows(3));
  sync_->IncludeFolder(Path("top/docs"));
  ASSERT_TRUE(testing::WaitFor([&] { return sync_->IsIdle(); }, 60000));
  wxRect icon;
  ASSERT_TRUE(list_->GetItemRect(0, icon, wxLIST_RECT_ICON));
  testing::ClickAt(list_, wxPoint(icon.x + 3, icon.y + icon.height / 2));
  ASSERT_TRUE(testing::WaitFor([&] { return !sync_->LockSetsForReading()->sets[0].selected(); }, 60000));
  EXPECT_EQ(sync_->GetFileState(a_), FOLDER_INCLUDED);
  EXPECT_EQ(sync_->GetFileState(Path("top/docs/b.doc")), FOLDER_INCLUDED);
  ASSERT_TRUE(testing::WaitFor([&] { return sync_->IsIdle(); }, 60000));
  int64_t files = 0, bytes = 0;
  sync_->GetTotals(&files, &bytes);
  EXPECT_EQ(files, 2);
  EXPECT_EQ(bytes, 30);
}

}  // namespace
}  // namespace zarn
