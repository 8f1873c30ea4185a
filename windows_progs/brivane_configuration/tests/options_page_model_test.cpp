/*
 * Tests for the options page. Stored options round-trip through SaveOptions and LoadStoredOptions,
 * all except the gray-list flag. Open-file support follows the file system type of the root mount
 * in a fake volume table. ApplyGrayListChange is run against a SelectionSync over real files, both
 * for choices the user made below gray-listed folders and for gray folders nobody chose.
 */
#include "brivane_configuration/options_page_model.h"

#include <gtest/gtest.h>

#include "brivane_configuration/model/tests/selection_fixture.h"
#include "core/parameters.h"
#include "platform/volumes.h"

namespace zarn {
namespace {

TEST(OptionsPageModel, SavedValuesLoadBackAndTheGrayListWaitsForTheSelection) {
  testing::TempDataFolder data;
  // With nothing saved yet, the defaults come back: this throttle text, with reduced usage on.
  OptionValues v = LoadStoredOptions();
  EXPECT_EQ(v.throttle, "0:86400:-1");
  EXPECT_TRUE(v.reduce_usage);
  v.autologin = false;
  v.tooltips = false;
  v.openfile = false;
  v.notify = false;
  v.progress = false;
  v.quotawarn = false;
  v.autoupdate = true;
  v.showhiddensets = true;
  v.graylist = true;
  v.reduce_usage = false;
  v.throttle = "32400:61200:32768";
  SaveOptions(v);
  OptionValues loaded = LoadStoredOptions();
  EXPECT_FALSE(loaded.graylist);  // saved with the selection, not here
  loaded.graylist = true;
  EXPECT_EQ(loaded, v);
  EXPECT_FALSE(GetZarnSend());
}

TEST(OptionsPageModel, OpenFilesNeedAnNtfsVolume) {
  platform::FakeVolumes ext4("27 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  platform::FakeVolumes overlay("27 1 0:30 / / rw - overlay overlay rw\n");
  {
    platform::ScopedVolumesOverride use(ext4);
    // The inner scope ends the ext4 override before the overlay one starts. An ext4 root counts as
    // supporting open files; an overlay root does not.
    EXPECT_TRUE(OpenFileSupportAvailable());
  }
  platform::ScopedVolumesOverride use(overlay);
  EXPECT_FALSE(OpenFileSupportAvailable());
}

// A gray-listed folder "sys" (with "sys/keep" carved out) beside the user's "docs".
class GrayListChangeTest : public testing::SelectionTest {
 protected:
  GrayListChangeTest() {
    // Sizes 10, 20, 40 and 80 are powers of two, so a byte total tells exactly which files were
    // counted.
    MakeFile("sys/a.bin", 10);
    MakeFile("sys/b.bin", 20);
    MakeFile("sys/keep/k.bin", 40);
    MakeFile("docs/d.txt", 80);
    sys_ = Path("sys");
    gray_.SetState(sys_, FOLDER_INCLUDED);
    gray_.SetState(sys_ + "\\keep", FOLDER_EXCLUDED);
  }
  SizeTotals Totals(const SelectionSync& sync) {
    // Totals are read only once the sync reports idle.
    EXPECT_TRUE(testing::WaitFor([&] { return sync.IsIdle(); }));
    SizeTotals totals;
    sync.GetTotals(&totals.files, &totals.bytes);
    return totals;
  }

  // Members are built in declaration order, so the fake volumes are in place before the store is
  // constructed.
  platform::FakeVolumes volumes_{"27 1 0:30 / / rw - overlay overlay rw\n"};
  platform::ScopedVolumesOverride use_volumes_{volumes_};
  ConfigurationStore store_;
  testing::GuiQueue gui_;
  FolderTree gray_;
  std::string sys_;
};

TEST_F(GrayListChangeTest, TheUsersChoicesBelowGrayFoldersSurvive) {
  store_.file_system().SetState(sys_, FOLDER_INCLUDED);
  store_.file_system().SetState(sys_ + "\\b.bin", FOLDER_EXCLUDED);
  store_.file_system().SetState(Path("docs"), FOLDER_INCLUDED);
  SelectionSync sync(store_, gui_.Poster());
  // a, keep/k and docs/d are in and b is out: 10 + 40 + 80 = 130 bytes in 3 files.
  EXPECT_EQ(Totals(sync), (SizeTotals{3, 130}));
  const PathStateList before = store_.file_system().ListPathsByState(2, -1);
  for (bool hidden : {true, false}) {
    ApplyGrayListChange(sync, gray_, hidden);
    EXPECT_EQ(store_.file_system().ListPathsByState(2, -1), before) << hidden;
    EXPECT_EQ(Totals(sync), (SizeTotals{3, 130})) << hidden;
  }
}

TEST_F(GrayListChangeTest, AGrayFolderNobodyChoseStaysOut) {
  store_.file_system().SetState(Path("docs"), FOLDER_INCLUDED);
  SelectionSync sync(store_, gui_.Poster());
  ApplyGrayListChange(sync, gray_, false);
  // Only docs/d is counted. The gray folder is out, and its carved-out child inherits exclusion.
  EXPECT_EQ(sync.GetFolderState(sys_), FOLDER_EXCLUDED);
  EXPECT_EQ(sync.GetFolderState(sys_ + "\\keep"), FOLDER_INHERITED_EXCLUDED);
  EXPECT_EQ(Totals(sync), (SizeTotals{1, 80}));
}

}  // namespace
}  // namespace zarn
