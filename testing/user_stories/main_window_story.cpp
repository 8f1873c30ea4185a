// A member of group zarn opens the configuration program, which logs in by itself and shows the
// main window; in the File System tab the user opens folders with their buttons, ticks a folder
// outside the backup set and unticks one inside it, and saves, with the mouse alone. Files made
// afterwards in both folders: the backup that follows takes the ticked folder's and leaves the
// unticked one's out. run_desktop_check.sh runs it against the real programs after
// conf_check_prepare (the member's sample folder, its set, and a pictures folder beside it).
#include "gui/testing/modal_hook.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <wx/notebook.h>

#include <set>

#include "brivane_configuration/config_program.h"
#include "brivane_configuration/file_system_page.h"
#include "brivane_configuration/folder_tree_ctrl.h"
#include "brivane_configuration/main_frame.h"
#include "brivane_configuration/model/selection_sync.h"
#include "check_environment.h"
#include "engine_session.h"
#include "gui/testing/gui_test.h"
#include "user_input.h"

namespace zarn::testing {
namespace {

class MainWindowStory : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getuid(), 0u) << "the window is used by a member of group zarn, not by root";
    home_ = CheckHome();
    ASSERT_TRUE(status_.Connect(demo::Clock::now() + std::chrono::seconds(30)));
  }
  std::string Win(const std::string& relative) const { return demo::WindowsForm(home_ + "/" + relative); }
  // Opens a folder of the tree with a click on its button, once its children are listed.
  static void Open(FolderTreeCtrl* tree, const wxTreeItemId& item) {
    ASSERT_TRUE(WaitFor([&] { return !tree->IsListing(); }, 30000));
    if (tree->IsExpanded(item)) return;
    ASSERT_TRUE(ClickTreeButton(tree, item)) << "no button on " << tree->PathOf(item);
    ASSERT_TRUE(WaitFor([&] { return tree->IsExpanded(item) && !tree->IsListing(); }, 30000));
  }
  static wxTreeItemId Find(FolderTreeCtrl* tree, const std::string& path) {
    WaitFor([&] { return !tree->IsListing() && tree->FindItem(path).IsOk(); }, 30000);
    return tree->FindItem(path);
  }

  std::string home_;
  demo::StatusReader status_;
};

TEST_F(MainWindowStory, AnEditInTheMainWindowToTheBackupThatFollows) {
  ConfigProgram program;
  ASSERT_TRUE(program.Start());  // configured: the splash logs in and opens the main window
  ASSERT_TRUE(WaitFor([&] { return program.main_frame() != nullptr; }, 60000));
  MainFrame* frame = program.main_frame();
  ASSERT_TRUE(WaitFor([&] { return frame->sync().IsIdle(); }, 60000));
  ASSERT_TRUE(ClickNotebookTab(frame->notebook(), MainFrame::kFileSystemTab));
  ASSERT_EQ(frame->notebook()->GetSelection(), MainFrame::kFileSystemTab);

  // My Computer holds the user's home: opened with its button, which leaves its box as it was.
  FolderTreeCtrl* tree = frame->file_system_page()->tree();
  Open(tree, tree->GetRootItem());
  const wxTreeItemId home = Find(tree, demo::WindowsForm(home_));
  ASSERT_TRUE(home.IsOk());
  const CheckImage home_box = tree->CheckOf(home);
  Open(tree, home);
  EXPECT_EQ(tree->CheckOf(home), home_box) << "opening the folder changed its box";

  // Tick "pictures", open "sample" and untick "skip" in it.
  const wxTreeItemId pictures = Find(tree, Win("pictures"));
  ASSERT_TRUE(pictures.IsOk());
  ASSERT_EQ(tree->CheckOf(pictures), CheckImage::kUnchecked);
  ASSERT_TRUE(ClickTreeCheckBox(tree, pictures));
  EXPECT_TRUE(WaitFor([&] { return tree->CheckOf(pictures) == CheckImage::kChecked; }));
  const wxTreeItemId sample = Find(tree, Win("sample"));
  ASSERT_TRUE(sample.IsOk());
  Open(tree, sample);
  EXPECT_EQ(tree->CheckOf(sample), CheckImage::kChecked) << "opening the folder changed its box";
  const wxTreeItemId skip = Find(tree, Win("sample/skip"));
  ASSERT_TRUE(skip.IsOk());
  ASSERT_TRUE(ClickTreeCheckBox(tree, skip));
  EXPECT_TRUE(WaitFor([&] { return tree->CheckOf(skip) == CheckImage::kUnchecked; }));

  ClickOn(frame->FindWindow(wxID_SAVE));
  ASSERT_TRUE(WaitFor([&] { return program.main_frame() == nullptr; }, 60000)) << "Save left the window open";
  program.Stop();

  // New files in both folders; the next backup takes the ticked folder's and not the other's.
  ASSERT_TRUE(demo::WriteTree(home_, {{"pictures/new.jpg", "ticked\n"},
                                      {"sample/keep/new.txt", "still chosen\n"},
                                      {"sample/skip/new.txt", "unticked\n"}}));
  const demo::RunReport run = demo::RunBackup(status_, 120);
  demo::PrintRun("backup after the edit", run);
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.result, 0);
  std::set<std::string> stored;
  for (const auto& [path, version] : demo::LatestVersions(demo::WindowsForm(home_))) stored.insert(path);
  for (const char* taken : {"pictures\\beach.jpg", "pictures\\new.jpg", "sample\\keep\\new.txt"})
    EXPECT_TRUE(stored.count(taken)) << taken << " is not on the server";
  for (const char* left : {"sample\\skip\\old.txt", "sample\\skip\\new.txt"})
    EXPECT_FALSE(stored.count(left)) << left << " of the unticked folder reached the server";
}

}  // namespace
}  // namespace zarn::testing
