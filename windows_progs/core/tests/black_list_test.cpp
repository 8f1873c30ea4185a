/*
 * Tests the black list built by AcquireBlackList, the gray list, the loading of user hives and the
 * resolving of shell-folder tokens, over a fake registry and two fake profiles whose homes lie
 * under a temporary root. In these trees a path on the list reads FOLDER_INCLUDED, and an
 * exception carved out of a listed folder reads FOLDER_EXCLUDED. The hive tests show that
 * LoadUserHives nests, names each hive it loads HKEY_USERS\zarn followed by a number never reused,
 * passes over names already taken, maps each hive to its SID, and leaves alone a user whose hive
 * already sits under HKU.
 */
#include "core/black_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "core/install_paths.h"
#include "core/parameters.h"
#include "core/shell_folders.h"
#include "core/user_hives.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/user_profiles.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Converts a POSIX test path to the Windows form the lists hold; the optional is dereferenced
// unchecked.
std::string Win(const std::string& posix) { return *platform::ToWindowsPath(posix); }

// Two profiles with homes below the temporary root; bob keeps his documents in "Docs".
class ExclusionListTest : public ::testing::Test {
 protected:
  ExclusionListTest() {
    alice_ = data_.root().Under("home/alice");
    bob_ = data_.root().Under("home/bob");
    std::filesystem::create_directories(alice_ + "/.local/share/Microsoft/Outlook");
    std::filesystem::create_directories(bob_ + "/.cache");
    std::filesystem::create_directories(bob_ + "/Docs");
    // bob's user-dirs file moves his documents to Docs, which the tests find not black-listed and
    // excluded in the gray list.
    testing::WriteFileOrDie(bob_ + "/.config/user-dirs.dirs",
                            "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    std::filesystem::create_directories(platform::WindowsFolder() + "/$hidden");
    std::filesystem::create_directories(platform::WindowsFolder() + "/Fonts");
    std::filesystem::create_directories(data_.root().Under("tmp"));
    // The "../" in TEMP must be resolved: the first test finds tmp\x black-listed under the plain
    // path.
    setenv("TEMP", data_.root().Under("tmp/../tmp").c_str(), 1);
  }
  ~ExclusionListTest() override { unsetenv("TEMP"); }

  testing::TempDataFolder data_;
  std::string alice_, bob_;
  // The uids 1000 and 1001 show up as the SIDs S-1-22-1-1000 and S-1-22-1-1001 in the hive map.
  platform::FakeUserProfiles profiles_{{{"alice", 1000, data_.root().Under("home/alice")},
                                        {"bob", 1001, data_.root().Under("home/bob")}}};
  platform::ScopedUserProfilesOverride use_profiles_{profiles_};
};

TEST_F(ExclusionListTest, BlackListHoldsSystemAndUserItems) {
  // System items (Windows\Temp, $hidden in the Windows folder, the state file, TEMP, System Volume
  // Information) and per-user items (.cache, .local\share\Trash) are all listed, while bob's Docs
  // is not.
  BlackListRef list = AcquireBlackList(true);
  std::string windows = Win(platform::WindowsFolder());
  EXPECT_EQ(list->GetState(windows + "\\Temp"), FOLDER_INCLUDED);
  EXPECT_EQ(list->GetState(windows + "\\$hidden"), FOLDER_INCLUDED);
  EXPECT_EQ(list->GetState(GetDataFilePath(7) + "\\zarnstate.dat"), FOLDER_INCLUDED);
  EXPECT_EQ(list->GetState(Win(data_.root().Under("tmp")) + "\\x"), FOLDER_INCLUDED);
  EXPECT_EQ(list->GetState(Win(bob_) + "\\.cache\\thumbs"), FOLDER_INCLUDED);
  EXPECT_EQ(list->GetState(Win(alice_) + "\\.local\\share\\Trash"), FOLDER_INCLUDED);
  EXPECT_FALSE(IsBlackListed(Win(bob_) + "\\Docs\\a.txt"));
  EXPECT_EQ(list->GetState("C:\\System Volume Information"), FOLDER_INCLUDED);
  // The temporary hives are gone again.
  EXPECT_TRUE(GetLoadedHiveMap().empty());
  for (const std::string& key : platform::CurrentRegistry().ListSubkeys("HKU"))
    EXPECT_NE(key.rfind("zarn", 0), 0u) << key;
}

TEST_F(ExclusionListTest, RegistryItemsWhereTheyExist) {
  const std::string memory =
      "HKLM\\System\\CurrentControlSet\\Control\\Session Manager\\Memory Management";
  ASSERT_TRUE(platform::CurrentRegistry().CreateKey(memory));
  std::vector<uint8_t> multi;
  // The first entry carries sizes after the path, the second carries none.
  for (const char* text : {"C:\\swapfile 1024 2048", "C:\\nosizes"}) {
    platform::RegValue one = platform::MakeStringValue(text);
    multi.insert(multi.end(), one.bytes.begin(), one.bytes.end());
  }
  // Two extra zero bytes end the multi-string list.
  multi.push_back(0);
  multi.push_back(0);
  ASSERT_TRUE(platform::CurrentRegistry().SetValue(
      memory, "PagingFiles", platform::RegValue{static_cast<platform::RegType>(7), multi}));
  ASSERT_TRUE(platform::WriteRegString(memory + "\\PrefetchParameters", "RootDirPath", "Prefetch"));
  ASSERT_TRUE(platform::WriteRegString(
      "HKLM\\Software\\Microsoft\\SchedulingAgent", "TasksFolder", "C:\\tasks"));
  BlackListRef list = AcquireBlackList(true);
  // The paging file is listed by its path with the sizes cut off; the entry without sizes is not
  // listed.
  EXPECT_EQ(list->GetState("C:\\swapfile"), FOLDER_INCLUDED);
  EXPECT_NE(list->GetState("C:\\nosizes"), FOLDER_INCLUDED);
  // A relative Prefetch RootDirPath is taken below the Windows folder, and the TasksFolder covers
  // what lies inside it.
  EXPECT_EQ(list->GetState(Win(platform::WindowsFolder()) + "\\Prefetch"), FOLDER_INCLUDED);
  EXPECT_EQ(list->GetState("C:\\tasks\\a"), FOLDER_INCLUDED);
}

TEST_F(ExclusionListTest, ReadersRunWhileTheListIsRebuilt) {
  AcquireBlackList(true);
  std::string temp = Win(platform::WindowsFolder()) + "\\Temp\\x";
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  // Four readers check a Windows\Temp path while the list is rebuilt five times; none may ever
  // find it missing, so a rebuild never exposes a partial or empty list.
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        if (!IsBlackListed(temp)) ++wrong;
      }
    });
  }
  for (int i = 0; i < 5; ++i) AcquireBlackList(true);
  done = true;
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ExclusionListTest, GrayListMergesUnlessProtectedFilesAreShown) {
  std::string inside_windows = Win(platform::WindowsFolder()) + "\\Fonts";
  std::string outlook = Win(alice_) + "\\.local\\share\\Microsoft\\Outlook";
  {
    BlackListRef list = AcquireBlackList(true);
    EXPECT_TRUE(IsBlackListed(inside_windows));
    EXPECT_EQ(list->GetState(Win(alice_) + "\\.local\\share\\x"), FOLDER_INCLUDED);
    // Outlook is carved out of alice's listed .local\share, so it is not black-listed.
    EXPECT_EQ(list->GetState(outlook), FOLDER_EXCLUDED);
    EXPECT_FALSE(IsBlackListed(outlook));
  }
  SetOptionGrayList(true);
  BlackListRef list = AcquireBlackList(true);
  // With the gray list option on, the rebuilt black list no longer holds Fonts.
  EXPECT_FALSE(IsBlackListed(inside_windows));

  LoadUserHives();
  FolderTree gray;
  BuildGrayList(&gray);
  UnloadUserHives();
  EXPECT_EQ(gray.GetState(inside_windows), FOLDER_INCLUDED);
  EXPECT_EQ(gray.GetState(outlook), FOLDER_EXCLUDED);
  EXPECT_EQ(gray.GetState("C:\\usr\\lib\\x"), FOLDER_INCLUDED);
  EXPECT_TRUE(IsExcludedState(gray.GetState(Win(bob_) + "\\Docs")));
}

TEST_F(ExclusionListTest, PartlyBlackListedAncestorsAreNotSkippedByScans) {
  AcquireBlackList(true);
  std::string windows = Win(platform::WindowsFolder());
  // Windows\Temp is wholly listed, so scans skip it.
  EXPECT_TRUE(IsSkippedByScans(windows + "\\Temp"));
  EXPECT_TRUE(IsBlackListed(windows + "\\Temp"));
  std::string home = Win(bob_);
  // bob's home is either partly listed (for .cache) or not at all; in both cases scans still go
  // into it.
  EXPECT_TRUE(IsPartlyBlackListed(home) || !IsBlackListed(home));
  EXPECT_FALSE(IsSkippedByScans(home));
}

TEST_F(ExclusionListTest, ReaderKeepsItsTreeAcrossARebuild) {
  // Each GetBlackList(true) builds a new tree, and the first stays readable until it is Released.
  FolderTree* first = GetBlackList(true);
  FolderTree* second = GetBlackList(true);
  EXPECT_NE(first, second);
  // The first tree is still ours to read.
  EXPECT_EQ(first->GetState(GetDataFilePath(7)), FOLDER_INCLUDED);
  first->Release();
  second->Release();
  // false hands back the current tree, the second, instead of building one; each pointer is
  // Released once.
  FolderTree* third = GetBlackList(false);
  EXPECT_EQ(third, second);
  third->Release();
}

TEST_F(ExclusionListTest, HiveNamesNeverRepeatAndMapToSids) {
  LoadUserHives();
  std::map<std::string, std::string> first = GetLoadedHiveMap();
  // A nested load only counts: the hives stay until the matching second UnloadUserHives.
  LoadUserHives();  // nested: nothing more
  EXPECT_EQ(GetLoadedHiveMap(), first);
  UnloadUserHives();
  EXPECT_EQ(GetLoadedHiveMap(), first);
  UnloadUserHives();
  EXPECT_TRUE(GetLoadedHiveMap().empty());
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first.begin()->first.rfind("HKEY_USERS\\zarn", 0), 0u);

  LoadUserHives();
  std::map<std::string, std::string> second = GetLoadedHiveMap();
  UnloadUserHives();
  // The second load gets fresh names, none shared with the first, while the SIDs stay the same.
  for (const auto& entry : second) EXPECT_EQ(first.count(entry.first), 0u) << entry.first;
  std::set<std::string> sids;
  for (const auto& entry : second) sids.insert(entry.second);
  EXPECT_EQ(sids, (std::set<std::string>{"S-1-22-1-1000", "S-1-22-1-1001"}));
}

TEST_F(ExclusionListTest, HiveNamesInUseArePassedOver) {
  LoadUserHives();
  int last = 0;
  for (const auto& entry : GetLoadedHiveMap())
    last = std::max(last, std::stoi(entry.first.substr(std::string("HKEY_USERS\\zarn").size())));
  UnloadUserHives();
  // The next name is in use by another process (or was left behind by one that ended).
  std::string taken = "zarn" + std::to_string(last + 1);
  // A key under that name stands for a hive another process holds; the next load must skip it and
  // leave the key in place.
  ASSERT_TRUE(platform::CurrentRegistry().CreateKey("HKU\\" + taken));
  LoadUserHives();
  std::map<std::string, std::string> map = GetLoadedHiveMap();
  UnloadUserHives();
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.count("HKEY_USERS\\" + taken), 0u);
  EXPECT_TRUE(platform::CurrentRegistry().KeyExists("HKU\\" + taken));
}

TEST_F(ExclusionListTest, LoggedOnUsersKeepTheirOwnHive) {
  // bob's hive already sits under HKU\bob, so only alice's is loaded; his Personal comes from that
  // hive, hers falls back to Documents in her home.
  ASSERT_TRUE(platform::WriteRegString(
      std::string("HKU\\bob\\") + platform::kShellFoldersSubkey, "Personal", "C:\\elsewhere"));
  LoadUserHives();
  EXPECT_EQ(GetLoadedHiveMap().size(), 1u);
  std::vector<std::string> documents = GetUserShellFolders("Personal");
  UnloadUserHives();
  std::sort(documents.begin(), documents.end());
  EXPECT_EQ(documents, (std::vector<std::string>{"C:\\elsewhere", Win(alice_) + "\\Documents"}));
  EXPECT_TRUE(GetUserShellFolders("Cookies").empty());
}

TEST_F(ExclusionListTest, ResolvesShellFolderTokens) {
  ASSERT_TRUE(platform::WriteRegString("HKLM\\Software\\X", "Folder", "C:\\from\\registry"));
  ASSERT_TRUE(platform::WriteRegString("HKLM\\Software\\X", "Self", "%HKLM\\Software\\X\\Self|%"));
  ASSERT_TRUE(platform::WriteRegString("HKLM\\Software\\X", "Loop1", "%HKLM\\Software\\X\\Loop2|%"));
  ASSERT_TRUE(platform::WriteRegString("HKLM\\Software\\X", "Loop2", "%HKLM\\Software\\X\\Loop1|%"));
  std::string documents = Win(alice_) + "\\Documents";
  std::string windows = Win(platform::WindowsFolder());
  struct Case {
    std::string text, expected;
  };
  // Keywords match in any case; "%key|%fallback%" reads a registry value or else the fallback, and
  // with neither gives nothing; a doubled percent, an unknown keyword or a folder with no value
  // yields nothing; a lone percent stays; a value naming itself is left as written.
  const Case cases[] = {
      {"%my documents%\\Work", documents + "\\Work"},
      {"%MY DOCUMENTS%\\Work", documents + "\\Work"},
      {"%HKLM\\Software\\X\\Folder|%%windows%%\\Temp%\\a", "C:\\from\\registry\\a"},
      {"%HKLM\\Software\\X\\Missing|%%windows%%\\Temp%\\a", windows + "\\Temp\\a"},
      {"%HKLM\\Software\\X\\Missing|%", ""},
      {"50%%", "50"},
      {"a%no such keyword%b", "ab"},
      {"x%cookies%y", "xy"},
      {"100% sure", "100% sure"},
      {"plain", "plain"},
      {"%HKLM\\Software\\X\\Self|%", "%HKLM\\Software\\X\\Self|%"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveShellFolderName(c.text), c.expected) << c.text;
  // Values naming each other end too; what is left does not matter.
  ResolveShellFolderName("%HKLM\\Software\\X\\Loop1|%");
}

}  // namespace
}  // namespace zarn
