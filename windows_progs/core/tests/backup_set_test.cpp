/*
 * Tests BackupSet on a small tree under a temporary data folder: top holds a.txt (5 bytes), b.doc
 * (1 byte) and sub\c.txt (3 bytes), and inside.txt lies in the data folder itself. The fixture
 * points TEMP at its own folder and builds the black list anew before each test, with empty fake
 * user profiles in place. The tests show how folder states, file-type rules and the black list
 * combine, how added files and their total size are counted, what equality compares, and which
 * sets a list counts as visible.
 */
#include "core/backup_set.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/black_list.h"
#include "core/install_paths.h"
#include "core/parameters.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

class BackupSetTest : public ::testing::Test {
 protected:
  BackupSetTest() {
    // Every path in the tests is built as top_ plus backslash-separated names, the form the set
    // compares.
    top_ = *platform::ToWindowsPath(data_.root().Under("top"));
    testing::WriteFileOrDie(data_.root().Under("top/a.txt"), "12345");
    testing::WriteFileOrDie(data_.root().Under("top/b.doc"), "1");
    testing::WriteFileOrDie(data_.root().Under("top/sub/c.txt"), "123");
    testing::WriteFileOrDie(data_.path() + "/inside.txt", "1");
    // The test tree lies below the system's temporary folder, which would be black-listed.
    setenv("TEMP", data_.root().Under("tmp").c_str(), 1);
    // Built again after TEMP changes, so the list reflects the new TEMP and not the system's.
    AcquireBlackList(true);
  }

  // TEMP is unset rather than restored to any earlier value.
  ~BackupSetTest() override { unsetenv("TEMP"); }

  // user marks the set as the user's own, which VisibleSets counts as visible even with no files.
  BackupSet MakeSet(std::vector<Rule> rules, PathStateList folders, bool user = false) {
    return BackupSet("set", std::move(rules), FolderTree::FromList(folders, false), true, user);
  }

  testing::TempDataFolder data_;
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
  std::string top_;
};

TEST_F(BackupSetTest, AcceptsFilesByFolderStateRulesAndBlackList) {
  std::string data = GetDataFilePath(7);
  // "TXT" still accepts a.txt, so the file-type rule ignores case.
  BackupSet set = MakeSet({Rule::FileType(true, {"TXT"}, 0)},
                          {{top_, FOLDER_INCLUDED}, {top_ + "\\sub", FOLDER_EXCLUDED},
                           {data, FOLDER_INCLUDED}});
  EXPECT_TRUE(set.SetAcceptsFile(top_ + "\\a.txt"));
  EXPECT_FALSE(set.SetAcceptsFile(top_ + "\\b.doc"));          // rules
  EXPECT_FALSE(set.SetAcceptsFile(top_ + "\\sub\\c.txt"));     // folder state
  EXPECT_FALSE(set.SetAcceptsFile(data + "\\inside.txt"));     // black-listed
  // SetIncludesPath looks at the folder state only: the black list that makes SetAcceptsFile
  // refuse this file does not change it.
  EXPECT_TRUE(set.SetIncludesPath(data + "\\inside.txt"));
}

TEST_F(BackupSetTest, OnlyStatesFiveAndSevenInclude) {
  // Every entry of top selected on its own: top itself reads 6 (contents included).
  BackupSet set = MakeSet({}, {{top_ + "\\a.txt", FOLDER_INCLUDED},
                               {top_ + "\\b.doc", FOLDER_INCLUDED},
                               {top_ + "\\sub", FOLDER_INCLUDED}});
  ASSERT_EQ(set.folders().GetState(top_), FOLDER_CONTENTS_INCLUDED);
  EXPECT_FALSE(set.SetIncludesPath(top_));
  // Though top itself is not included, a file selected on its own is accepted.
  EXPECT_TRUE(set.SetAcceptsFile(top_ + "\\a.txt"));
  // One entry excluded below a selected folder: the folder reads 5.
  BackupSet five = MakeSet({}, {{top_, FOLDER_INCLUDED}, {top_ + "\\sub", FOLDER_EXCLUDED}});
  ASSERT_EQ(five.folders().GetState(top_), FOLDER_SELECTED_EXCEPT);
  EXPECT_TRUE(five.SetIncludesPath(top_));
  // b.doc is not named, but with top at 5 and no rules every entry other than sub is accepted.
  EXPECT_TRUE(five.SetAcceptsFile(top_ + "\\b.doc"));
}

TEST_F(BackupSetTest, AddFileCountsEachFileOnce) {
  BackupSet set = MakeSet({Rule::FileType(true, {"txt"}, 0)}, {{top_, FOLDER_INCLUDED}});
  EXPECT_TRUE(set.AddFile(top_ + "\\a.txt"));
  EXPECT_TRUE(set.AddFile(top_ + "\\a.txt"));
  EXPECT_TRUE(set.AddFile(top_ + "\\sub\\c.txt"));
  EXPECT_FALSE(set.AddFile(top_ + "\\b.doc"));
  EXPECT_TRUE(set.AddFile(top_ + "\\gone.txt"));  // accepted, but no status: not kept
  // a.txt (5) counted once plus c.txt (3) gives 8; b.doc fails the rule, and gone.txt is accepted
  // yet adds nothing.
  EXPECT_EQ(set.total_size(), 8);
  EXPECT_EQ(set.GetFileCount(), 2);
  // A copy keeps the files and the total size.
  BackupSet copy = set;
  EXPECT_EQ(copy.GetFiles(), set.GetFiles());
  EXPECT_EQ(copy.total_size(), 8);
  set.ClearFiles();
  EXPECT_EQ(set.GetFileCount(), 0);
  EXPECT_EQ(set.total_size(), 0);

  // With the sizes read beforehand: the same rules, no status read here.
  EXPECT_TRUE(set.AddFile(top_ + "\\x.txt", 100));
  EXPECT_TRUE(set.AddFile(top_ + "\\x.txt", 100));
  // With no size given the file is accepted but not kept, as GetFiles below shows.
  EXPECT_TRUE(set.AddFile(top_ + "\\y.txt", std::nullopt));
  EXPECT_FALSE(set.AddFile(top_ + "\\z.doc", 50));
  EXPECT_EQ(set.total_size(), 100);
  EXPECT_EQ(set.GetFiles(), PathSet{top_ + "\\x.txt"});
}

TEST_F(BackupSetTest, EqualityComparesRulesAndTreesOnly) {
  BackupSet a = MakeSet({Rule::FileType(true, {"txt"}, 0)}, {{top_, FOLDER_INCLUDED}});
  BackupSet b = MakeSet({Rule::FileType(true, {"txt"}, 0)}, {{top_, FOLDER_INCLUDED}}, true);
  b.set_name("other");
  // a and b differ in their user flag and name, yet compare equal.
  EXPECT_TRUE(a == b);
  BackupSet c = MakeSet({Rule::FileType(true, {"doc"}, 0)}, {{top_, FOLDER_INCLUDED}});
  EXPECT_FALSE(a == c);
  BackupSet d = MakeSet({Rule::FileType(true, {"txt"}, 0)}, {{top_ + "\\sub", FOLDER_INCLUDED}});
  EXPECT_FALSE(a == d);
}

TEST_F(BackupSetTest, VisibleSets) {
  BackupSetList list;
  list.sets.push_back(MakeSet({}, {}));                                    // A: hidden
  list.sets.push_back(MakeSet({}, {}, true));                              // B: user's
  BackupSet c = MakeSet({Rule::FileType(true, {"txt"}, 0)}, {{top_, FOLDER_INCLUDED}});
  c.AddFile(top_ + "\\a.txt");                                             // C: has files
  list.sets.push_back(c);
  // A has no files and is not the user's, so only B and C count; VisibleSetIndex maps the n-th
  // visible set to its index in the list (0 to 1, 1 to 2).
  EXPECT_EQ(list.CountVisibleSets(), 2);
  EXPECT_EQ(list.VisibleSetIndex(0), 1);
  EXPECT_EQ(list.VisibleSetIndex(1), 2);
  SetOptionShowHiddenSets(true);
  EXPECT_EQ(list.CountVisibleSets(), 3);
  EXPECT_EQ(list.VisibleSetIndex(1), 1);
  // With the parameter read by the caller.
  EXPECT_EQ(list.CountVisibleSets(false), 2);
  EXPECT_EQ(list.VisibleSetIndex(0, false), 1);
}

}  // namespace
}  // namespace zarn
