#include "brivane/backup_set_categories.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "brivane/deletion_check.h"
#include "core/black_list.h"
#include "core/change_database.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/rule.h"
#include "core/scan_cache.h"
#include "core/state_database.h"
#include "core/volume_map.h"
#include "platform/registry.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/path_set_of.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

class BackupSetCategoriesTest : public ::testing::Test {
 protected:
  BackupSetCategoriesTest() {
    std::string config = data_.root().Under("var/lib/zarn/config");
    std::filesystem::create_directories(config);
    platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), Win(config));
    setenv("TEMP", data_.root().Under("systemp").c_str(), 1);
    std::filesystem::create_directories(data_.root().Under("systemp"));
    EnumerateMountPoints();
    AcquireBlackList(true);
    ConfigurationStore::CreateSchema();
    top_ = Win(data_.root().Under("top"));
  }
  ~BackupSetCategoriesTest() override { unsetenv("TEMP"); }

  BackupSet MakeSet(const std::string& name, std::vector<std::string> extensions, bool selected) {
    return BackupSet(name, {Rule::FileType(true, std::move(extensions), 0)},
                     FolderTree::FromList({{top_, FOLDER_INCLUDED}}, false), selected, false);
  }

  void AddChange(const std::string& path) {
    ChangeDatabase changes;
    changes.Open();
    int64_t id = changes.AddFile(SplitVolumePath(path));
    changes.AddOp(id, CHANGE_OP_WRITE, 1000, 0, 10);
    changes.Commit();
  }

  testing::TempDataFolder data_;
  platform::FakeUserProfiles profiles_{{}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
  std::string top_;
};

TEST_F(BackupSetCategoriesTest, DescriptionAndSet) {
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet("zero", {"txt"}, true));
  store.sets().sets.push_back(MakeSet("one", {"txt", "bin"}, false));  // not selected
  store.sets().sets.push_back(MakeSet("two", {"txt", "doc"}, true));
  store.sets().exclusions.insert(top_ + "\\x.txt");
  store.file_system().SetState(top_ + "\\fs", FOLDER_INCLUDED);
  const std::string a = top_ + "\\a.txt", b = top_ + "\\b.doc", c = top_ + "\\c.bin",
                    d = top_ + "\\d.txt", x = top_ + "\\x.txt", e = top_ + "\\fs\\e.dat",
                    gone = top_ + "\\gone.txt", folder = top_ + "\\folder.txt";
  ASSERT_EQ(AddCachedSetPaths({a, b, c, x}), 0);
  ASSERT_EQ(AddCachedFsPaths({e, top_ + "\\elsewhere.dat"}), 0);
  testing::WriteFileOrDie(*platform::ToPosixPath(d), "changed");
  std::filesystem::create_directories(*platform::ToPosixPath(folder));
  AddChange(a);
  AddChange(d);
  AddChange(gone);
  AddChange(folder);

  BackupSetPaths set;
  EXPECT_TRUE(WriteBackupSetCategories(store, INT64_MAX, set));
  // a.txt is both in the set contents and changed: one line. c.bin: no selected set takes it.
  // x.txt is excluded after its line was written; e.dat is in the file-system selection only.
  // gone.txt and folder.txt changed but are no files now: in the set (the run settles them),
  // not described.
  EXPECT_EQ(testing::ReadFileOrDie(*platform::ToPosixPath(GetDataFilePath(6))),
            "CATEGORIES\n0|zero\n1|one\n2|two\n\nFILES\n" + a + "|0,2\n" + b + "|2\n" + x +
                "|0,2\n" + d + "|0,2\n");
  EXPECT_EQ(testing::PathSetOf(set), (PathSet{a, b, d, e, gone, folder}));
}

// The data folder is shared with the group's members: whatever a member put under the
// description's name is replaced, never written through.
TEST_F(BackupSetCategoriesTest, WhatAMemberPutUnderTheDescriptionsNameIsReplaced) {
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet("zero", {"txt"}, true));
  const std::string target = data_.root().Under("root-only");
  const std::string description = *platform::ToPosixPath(GetDataFilePath(6));
  testing::WriteFileOrDie(target, "secret\n");
  for (bool hard : {false, true}) {
    std::filesystem::remove(description);
    if (hard) {
      std::filesystem::create_hard_link(target, description);
    } else {
      std::filesystem::create_symlink(target, description);
    }
    BackupSetPaths set;
    EXPECT_TRUE(WriteBackupSetCategories(store, INT64_MAX, set));
    EXPECT_EQ(testing::ReadFileOrDie(description), "CATEGORIES\n0|zero\n\nFILES\n") << hard;
    EXPECT_EQ(testing::ReadFileOrDie(target), "secret\n") << hard;
  }
}

// A folder the user unticked in the file-system selection: no set takes a file in it, cached or
// changed, and it is not selected for the deletion check either; a file ticked inside is.
TEST_F(BackupSetCategoriesTest, NoSetTakesAFileInAFolderTheUserUnticked) {
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet("zero", {"txt"}, true));
  const std::string a = top_ + "\\a.txt", old = top_ + "\\cache\\old.txt",
                    later = top_ + "\\cache\\later.txt", kept = top_ + "\\cache\\kept.txt";
  store.file_system().Untick(top_ + "\\cache");
  store.file_system().SetState(kept, FOLDER_INCLUDED);
  ASSERT_EQ(AddCachedSetPaths({a, old, kept}), 0);
  AddChange(later);

  BackupSetPaths set;
  EXPECT_TRUE(WriteBackupSetCategories(store, INT64_MAX, set));
  EXPECT_EQ(testing::PathSetOf(set), (PathSet{a, kept}));
  EXPECT_EQ(testing::ReadFileOrDie(*platform::ToPosixPath(GetDataFilePath(6))),
            "CATEGORIES\n0|zero\n\nFILES\n" + a + "|0\n" + kept + "|0\n");
  EXPECT_FALSE(SelectionCoversFile(store, later));
  EXPECT_TRUE(SelectionCoversFile(store, kept));
}

// A selection larger than what is written at a time: every line is there once.
TEST_F(BackupSetCategoriesTest, LargeSelectionIsDescribedWhole) {
  ConfigurationStore store;
  store.sets().sets.push_back(MakeSet("zero", {"txt"}, true));
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  for (int i = 0; i < 5000; ++i) {
    paths.push_back(top_ + "\\folder\\file" + std::to_string(i) + ".txt");
    expected.push_back(paths.back() + "|0");
  }
  ASSERT_EQ(AddCachedSetPaths(paths), 0);
  BackupSetPaths set;
  EXPECT_TRUE(WriteBackupSetCategories(store, INT64_MAX, set));
  EXPECT_EQ(set.size(), paths.size());
  const std::string header = "CATEGORIES\n0|zero\n\nFILES\n";
  const std::string text = testing::ReadFileOrDie(*platform::ToPosixPath(GetDataFilePath(6)));
  ASSERT_EQ(text.compare(0, header.size(), header), 0);
  std::vector<std::string> lines;
  for (size_t at = header.size(); at < text.size();) {
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

}  // namespace
}  // namespace zarn
