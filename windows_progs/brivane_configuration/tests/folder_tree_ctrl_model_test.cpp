#include "brivane_configuration/folder_tree_ctrl_model.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(FolderTreeCtrlModel, CheckImageAndOverlayFollowTheState) {
  using C = CheckImage;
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
  for (const Case& c : {Case{{}, C::kUnchecked, false}, Case{{0, 8, 1}, C::kUnchecked, false},
                        Case{{7, 0}, C::kPartial, false}, Case{{7, 3}, C::kPartial, true},
                        Case{{6, 7}, C::kChecked, false}, Case{{7, 7}, C::kChecked, true},
                        Case{{0, 4}, C::kPartial, false}}) {
    EXPECT_EQ(RootCheckImage(c.children), c.image);
    EXPECT_EQ(RootOverlay(c.children), c.overlay);
  }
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
}

TEST(FolderTreeCtrlModel, TogglingExcludesWhatIsWhollySelectedAndAsksBeforeIncluding) {
  for (int32_t s : {0, 1, 2, 3, 4, 5, 8}) EXPECT_EQ(ToggleOf(s), FolderToggle::kInclude) << s;
  EXPECT_EQ(ToggleOf(6), FolderToggle::kExclude);
  EXPECT_EQ(ToggleOf(7), FolderToggle::kExclude);
  EXPECT_EQ(QuestionBeforeIncluding(false, false), IncludeQuestion::kNone);
  EXPECT_EQ(QuestionBeforeIncluding(true, true), IncludeQuestion::kUnnecessaryFolder);
  EXPECT_EQ(QuestionBeforeIncluding(false, true), IncludeQuestion::kSystemDisk);
  EXPECT_EQ(QuestionTitle(IncludeQuestion::kSystemDisk), "Backup System Disk");
  EXPECT_EQ(QuestionText(IncludeQuestion::kUnnecessaryFolder).rfind("This folder contains items", 0), 0u);
}

}  // namespace
}  // namespace zarn
