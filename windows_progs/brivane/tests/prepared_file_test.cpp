/*
 * Exercises the handling of prepared-file temporary storage in the engine's private temp folder.
 * It covers the exact names taken as client data files and the owner-only folder that
 * PreparedFileFolder makes and re-tightens. It also covers the removal of one prepared file's base
 * and its numbered fragments, the cleaning of leftovers, and the split between backup leftovers
 * and the restore temp files kept in a "restore" subfolder. The fixture's data_ supplies the data
 * root. Folder() names the private temp folder, and Touch plants a one-byte file in it.
 */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "brivane/prepared_file.h"
#include "brivane/restore_temp_files.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "preparation_fixture.h"
#include "support/log_capture.h"

namespace zarn {
namespace {

using testing::Posix;
using testing::Windows;

class PreparedFileTest : public testing::PreparationTest {
 protected:
  std::string Folder() { return platform::PrivateTempFolder(); }
  void Touch(const std::string& name) { testing::WriteFileOrDie(Folder() + "/" + name, "x"); }
};

// Matching is exact: other case, a path in front, a trailing space and the empty string are all
// refused.
TEST_F(PreparedFileTest, ClientDataFilesAreExactlyTheTwoNames) {
  EXPECT_TRUE(IsClientDataFile("simple.map"));
  EXPECT_TRUE(IsClientDataFile("zarn.log"));
  for (const char* other : {"Simple.map", "ZARN.LOG", "C:\\simple.map", "zarn.log ", ""})
    EXPECT_FALSE(IsClientDataFile(other)) << other;
}

TEST_F(PreparedFileTest, PrivateFolderIsCreatedAndKeptOwnerOnly) {
  // The folder does not exist before the first call, so PreparedFileFolder must create it with
  // owner-only permissions.
  ASSERT_FALSE(std::filesystem::exists(Folder()));
  ASSERT_TRUE(PreparedFileFolder().has_value());
  EXPECT_EQ(std::filesystem::status(Folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  // The parents stay usable for the other programs.
  EXPECT_NE(std::filesystem::status(data_.root().Under("var/lib/zarn")).permissions() &
                std::filesystem::perms::group_exec,
            std::filesystem::perms::none);

  // Opening the folder to all, then calling again, shows that each call re-applies owner-only
  // permissions rather than just checking that the folder exists.
  std::filesystem::permissions(Folder(), std::filesystem::perms::all);
  ASSERT_TRUE(PreparedFileFolder().has_value());
  EXPECT_EQ(std::filesystem::status(Folder()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // A link in its place is refused, never followed.
  std::filesystem::remove(Folder());
  std::filesystem::create_directories(data_.root().Under("elsewhere"));
  // A directory symlink takes the folder's place.
  std::filesystem::create_directory_symlink(data_.root().Under("elsewhere"), Folder());
  testing::LogCapture log;
  // Both the folder lookup and base creation must fail, and the link's target must stay empty, so
  // nothing is written through the link.
  EXPECT_FALSE(PreparedFileFolder().has_value());
  std::string base;
  EXPECT_NE(CreatePreparedFileBase(&base), 0);
  EXPECT_TRUE(std::filesystem::is_empty(data_.root().Under("elsewhere")));
}

TEST_F(PreparedFileTest, RemoveTakesTheBaseAndItsFragmentsOnly) {
  std::string base;
  ASSERT_EQ(CreatePreparedFileBase(&base), 0);
  // Posix turns the base into a POSIX path, and cutting the folder and its slash leaves the bare
  // file name used to plant fragments.
  const std::string name = Posix(base).substr(Folder().size() + 1);
  // Fragments are named base + "." + index, for indexes 0 to kFragmentCount - 1.
  for (int i = 0; i < kFragmentCount; ++i) Touch(name + "." + std::to_string(i));
  // This name starts with the base but is not base + ".", so removal must match whole fragment
  // names, not a prefix.
  Touch(name + "x.0");  // another base that shares the prefix
  Touch("zarnother.tmp");
  PreparedFile file;
  file.temp_base = base;
  RemovePreparedFile(file);
  EXPECT_EQ(TempFolderNames(), (std::set<std::string>{name + "x.0", "zarnother.tmp"}));

  // A default PreparedFile has an empty temp_base, and removing it must touch nothing in the
  // folder.
  RemovePreparedFile(PreparedFile{});  // a deletion has no files
  EXPECT_EQ(TempFolderNames().size(), 2u);
}

TEST_F(PreparedFileTest, CleanRemovesEveryLeftover) {
  ASSERT_TRUE(PreparedFileFolder().has_value());
  for (const char* name : {"zarnAbc123.tmp", "zarnAbc123.tmp.11", "zarn.x", "zarnnodot", "other.tmp"})
    Touch(name);
  std::filesystem::create_directory(Folder() + "/zarnfolder.d");
  CleanPreparedFiles();
  // Going by the survivors, only files whose names start "zarn" and hold a dot go. A "zarn" name
  // without a dot, a name without the prefix, and a directory even with a matching name all stay.
  EXPECT_EQ(TempFolderNames(), (std::set<std::string>{"zarnnodot", "other.tmp", "zarnfolder.d"}));
}

TEST_F(PreparedFileTest, EachJobCleansOnlyItsOwnFiles) {
  std::optional<std::string> restore_folder = RestoreTempFolder();
  ASSERT_TRUE(restore_folder.has_value());
  EXPECT_EQ(std::filesystem::status(Posix(*restore_folder)).permissions() &
                std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  std::string restoring;
  // The restore job's file is made in the "restore" subfolder, not among backup leftovers.
  ASSERT_EQ(platform::CurrentFileSystem().CreateTempFile(*restore_folder, &restoring), 0);
  Touch("zarnBackup.tmp.3");

  CleanPreparedFiles();  // a backup ends while the restore writes its file
  EXPECT_TRUE(std::filesystem::exists(Posix(restoring)));
  // Cleaning backup leftovers leaves the restore subfolder and the file being written in it.
  EXPECT_EQ(TempFolderNames(), (std::set<std::string>{"restore"}));

  Touch("zarnBackup.tmp.4");
  testing::WriteFileOrDie(Posix(*restore_folder) + "/kept", "not a temporary name");
  CleanRestoreTempFiles();  // the next restore starts
  EXPECT_FALSE(std::filesystem::exists(Posix(restoring)));
  EXPECT_TRUE(std::filesystem::exists(Posix(*restore_folder) + "/kept"));
  // Restore cleaning removes only temp-named files from its own subfolder: "kept" and the backup
  // leftover survive.
  EXPECT_EQ(TempFolderNames(), (std::set<std::string>{"restore", "zarnBackup.tmp.4"}));
}

TEST_F(PreparedFileTest, CleanReportsAnUnusableFolder) {
  std::filesystem::create_directories(data_.root().Under("var/lib/zarn"));
  // A plain file where the folder should be makes opening it fail, and cleaning must log that
  // rather than stop silently.
  testing::WriteFileOrDie(Folder(), "not a folder");
  testing::LogCapture log;
  CleanPreparedFiles();
  EXPECT_TRUE(log.Contains("Error: Unable to open temp directory to clean out prepared files"));
}

}  // namespace
}  // namespace zarn
