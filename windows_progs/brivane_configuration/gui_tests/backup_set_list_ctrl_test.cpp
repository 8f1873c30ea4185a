#include "selection_gui_fixture.h"

#include <filesystem>

#include <wx/frame.h>

#include "brivane_configuration/backup_set_list_ctrl.h"
#include "core/parameters.h"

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
