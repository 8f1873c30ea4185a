#include "brivane_configuration/model/default_sets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

TEST(DefaultSets, OneSetPerStandardFolderOfTheUserWhoRunsTheProgram) {
  testing::TempRoot root;
  const std::string home = root.Under("home/bob");
  std::filesystem::create_directories(home);
  // Videos inside Documents is a folder of its own; the desktop is switched off (the home
  // itself); music shares the pictures folder.
  testing::WriteFileOrDie(home + "/.config/user-dirs.dirs",
                          "XDG_VIDEOS_DIR=\"$HOME/Documents/Films\"\n"
                          "XDG_DESKTOP_DIR=\"$HOME\"\n"
                          "XDG_MUSIC_DIR=\"$HOME/Pictures\"\n");
  platform::FakeUserProfiles bob({platform::UserProfile{"bob", 1001, home}});
  platform::ScopedUserProfilesOverride use(bob);

  const BackupSetArray sets = MakeDefaultBackupSets();
  ASSERT_EQ(sets.size(), 3u);
  const char* names[] = {"Documents", "Pictures", "Videos"};
  const char* folders[] = {"/Documents", "/Pictures", "/Documents/Films"};
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i].name(), names[i]);
    EXPECT_FALSE(sets[i].user());
    EXPECT_FALSE(sets[i].selected());
    EXPECT_TRUE(sets[i].rules().empty());
    EXPECT_EQ(sets[i].folders().GetState(Win(home + folders[i])), FOLDER_INCLUDED) << i;
    EXPECT_FALSE(sets[i].SetIncludesPath(Win(home))) << i;
  }
  // The notation is the stored folder rows' own.
  EXPECT_STREQ(DefaultSetDefinitions()[0].folder, "%my documents%");

  BackupSetList list;
  EXPECT_TRUE(AddDefaultBackupSets(list));
  EXPECT_EQ(list.sets.size(), 3u);
  EXPECT_FALSE(AddDefaultBackupSets(list));  // a list with sets keeps them
  EXPECT_EQ(list.sets.size(), 3u);
}

TEST(DefaultSets, NoneWithoutAUserProfile) {
  platform::FakeUserProfiles nobody({});
  platform::ScopedUserProfilesOverride use(nobody);
  BackupSetList list;
  EXPECT_FALSE(AddDefaultBackupSets(list));
  EXPECT_TRUE(list.sets.empty());
}

}  // namespace
}  // namespace zarn
