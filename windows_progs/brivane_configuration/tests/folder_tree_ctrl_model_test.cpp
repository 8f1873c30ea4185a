/*
 * Tests for the folder tree control's pure decisions and its subfolder listing. The decisions map
 * a folder's numeric state to a check image, an overlay flag, a tooltip and a toggle direction,
 * and the root's image is worked out from its children alone. The listing test builds real folders
 * under the selection fixture's data root. It then lists them twice: once through the plain file
 * system, and once through a forwarding wrapper, where child folders must be guessed and later
 * settled.
 */
#include "brivane_configuration/folder_tree_ctrl_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "brivane_configuration/model/tests/selection_fixture.h"
#include "platform/file_system.h"

namespace zarn {
namespace {

TEST(FolderTreeCtrlModel, CheckImageAndOverlayFollowTheState) {
  using C = CheckImage;
  // Each row gives a state, its image in the tab and in the editor, and whether it draws an
  // overlay. The two views differ only at state 6, and the overlay appears on states 1, 3, 5 and
  // 7.
  struct Case {
    int32_t state;
    C tab;
    C editor;
    bool overlay;
  };
  for (const Case& c : {Case{0, C::kUnchecked, C::kUnchecked, false}, Case{1, C::kUnchecked, C::kUnchecked, true},
                        Case{2, C::kPartial, C::kPartial, false}, Case{3, C::kPartial, C::kPartial, true},
                        Case{4, C::kPartial, C::kPartial, false}, Case{5, C::kPartial, C::kPartial, true},
                        Case{6, C::kChecked, C::kPartial, false}, Case{7, C::kChecked, C::kChecked, true},
                        Case{8, C::kUnchecked, C::kUnchecked, false}, Case{9, C::kNone, C::kNone, false},
                        Case{-1, C::kNone, C::kNone, false}}) {
    EXPECT_EQ(FolderCheckImage(c.state, false), c.tab) << c.state;
    EXPECT_EQ(FolderCheckImage(c.state, true), c.editor) << c.state;
    EXPECT_EQ(FolderOverlay(c.state), c.overlay) << c.state;
  }
}

TEST(FolderTreeCtrlModel, MyComputerSummarisesItsChildren) {
  using C = CheckImage;
  struct Case {
    std::vector<int32_t> children;
    C image;
    bool overlay;
  };
  // No children, or only 0, 8 and 1, leave the root unchecked. A 7 or a 4 among other states makes
  // it partial, and it is checked only when every child is 6 or 7. Here the overlay shows only
  // when every child carries one: {7, 3} does and {7, 0} does not.
  for (const Case& c : {Case{{}, C::kUnchecked, false}, Case{{0, 8, 1}, C::kUnchecked, false},
                        Case{{7, 0}, C::kPartial, false}, Case{{7, 3}, C::kPartial, true},
                        Case{{6, 7}, C::kChecked, false}, Case{{7, 7}, C::kChecked, true},
                        Case{{0, 4}, C::kPartial, false}}) {
    EXPECT_EQ(RootCheckImage(c.children), c.image);
    EXPECT_EQ(RootOverlay(c.children), c.overlay);
  }
  // Only a fully checked root toggles to exclude.
  EXPECT_EQ(RootToggleOf(C::kUnchecked), FolderToggle::kInclude);
  EXPECT_EQ(RootToggleOf(C::kPartial), FolderToggle::kInclude);
  EXPECT_EQ(RootToggleOf(C::kChecked), FolderToggle::kExclude);
}

TEST(FolderTreeCtrlModel, TooltipTellsWhatIsBackedUp) {
  EXPECT_EQ(FolderTooltip("Work", 7),
            "Work\n - ALL of the items in this folder will be backed up.\n"
            " - New items in this folder WILL be backed up.");
  EXPECT_EQ(FolderTooltip("Work", 2),
            "Work\n - SOME of the items in this folder will be backed up.\n"
            " - New items in this folder WILL NOT be backed up.");
  EXPECT_EQ(FolderTooltip("Work", 1).substr(0, 13), "Work\n - NONE ");
  EXPECT_EQ(FolderTooltip("Work", 9), "");
  // A note says of new items what the backup does with them: it takes a path below the folder
  // unless the state that path inherits is 0, 2 or 8 (what the scans skip). So a folder whose
  // every entry is in (6, as the wizard's sets leave Documents) takes new items too.
  for (int32_t state = 0; state <= 8; ++state) {
    FolderTree tree;
    // Asking for a path below the folder gives the state it inherits from the one set here.
    tree.SetState("C:\\work", static_cast<FolderState>(state));
    const bool backed_up = !IsExcludedState(tree.GetState("C:\\work\\new.txt"));
    const std::string tip = FolderTooltip("work", state);
    EXPECT_EQ(tip.substr(tip.find("New items")),
              std::string("New items in this folder ") + (backed_up ? "WILL" : "WILL NOT") + " be backed up.")
        << state;
  }
  EXPECT_NE(FolderTooltip("Documents", 6).find("New items in this folder WILL be"), std::string::npos);
}

TEST(FolderTreeCtrlModel, TogglingExcludesWhatIsWhollySelectedAndAsksBeforeIncluding) {
  // Only the wholly selected states 6 and 7 toggle to exclude, and even partial states toggle to
  // include.
  for (int32_t s : {0, 1, 2, 3, 4, 5, 8}) EXPECT_EQ(ToggleOf(s), FolderToggle::kInclude) << s;
  EXPECT_EQ(ToggleOf(6), FolderToggle::kExclude);
  EXPECT_EQ(ToggleOf(7), FolderToggle::kExclude);
  // The second flag alone brings the system disk question. With the first flag set too, the
  // unnecessary-folder question comes instead.
  EXPECT_EQ(QuestionBeforeIncluding(false, false), IncludeQuestion::kNone);
  EXPECT_EQ(QuestionBeforeIncluding(true, true), IncludeQuestion::kUnnecessaryFolder);
  EXPECT_EQ(QuestionBeforeIncluding(false, true), IncludeQuestion::kSystemDisk);
  EXPECT_EQ(QuestionTitle(IncludeQuestion::kSystemDisk), "Backup System Disk");
  EXPECT_EQ(QuestionText(IncludeQuestion::kUnnecessaryFolder).rfind("This folder contains items", 0), 0u);
}

using ListSubfoldersTest = testing::SelectionTest;

TEST_F(ListSubfoldersTest, ButtonsGuessedForFoldersTheMetadataCannotTellSettleToWhatListingShows) {
  // One folder holds a folder; one only a file; one only a folder whose name a Windows-form
  // path cannot hold (a folder all the same); one is empty, one hidden; a link to a folder is
  // none of the tree's.
  namespace fs = std::filesystem;
  const fs::path list = data_.root().Under("top/list");
  const std::string folder = Path("top/list");
  fs::create_directories(list / "deep" / "inner");
  fs::create_directories(list / "Empty");
  fs::create_directories(list / "odd" / "pi|pe");
  fs::create_directories(list / ".hidden");
  MakeFile("top/list/files/a.txt", 1);
  fs::create_directory_symlink(list / "deep", list / "link");
  // The order ignores letter case, so Empty falls between deep and files. The link is absent, and
  // only deep and odd have subfolders.
  const std::vector<std::pair<std::string, bool>> expected = {
      {".hidden", false}, {"deep", true}, {"Empty", false}, {"files", false}, {"odd", true}};
  auto shown = [](const std::vector<FolderChild>& children) {
    std::vector<std::pair<std::string, bool>> out;
    for (const FolderChild& child : children) out.emplace_back(child.name, child.has_subfolders);
    return out;
  };
  // A wrapped file system cannot tell from metadata: every folder is a guess then.
  platform::ForwardingFileSystem wrapped(platform::PosixFileSystem());
  for (bool metadata : {true, false}) {
    // Held in an optional, the override is installed only for the wrapped pass and ends with the
    // loop body.
    std::optional<platform::ScopedFileSystemOverride> use;
    if (!metadata) use.emplace(wrapped);
    EXPECT_EQ(shown(ListSubfolders(folder)), expected) << metadata;
    std::vector<std::string> unsure;
    std::vector<FolderChild> quick = ListSubfolders(folder, &unsure);
    if (!metadata) {
      // Through the wrapper every listed folder is unsure; with metadata the count goes unchecked.
      EXPECT_EQ(unsure.size(), 5u);
    }
    for (const FolderChild& child : quick) {
      const bool guessed = std::find(unsure.begin(), unsure.end(), child.path) != unsure.end();
      // A guessed folder always shows a button, so no real subfolder is hidden before listing
      // settles it.
      EXPECT_TRUE(!guessed || child.has_subfolders) << child.name;
    }
    // Clearing the button on each leaf that FoldersWithoutSubfolders finds must give the direct
    // answer.
    const std::vector<std::string> leaves = FoldersWithoutSubfolders(unsure);
    for (FolderChild& child : quick) {
      if (std::find(leaves.begin(), leaves.end(), child.path) != leaves.end()) child.has_subfolders = false;
    }
    EXPECT_EQ(shown(quick), expected) << metadata;
  }
}

}  // namespace
}  // namespace zarn
