#include "platform/shell_namespace.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/user_profiles.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using ::zarn::testing::TempRoot;
using ::zarn::testing::WriteFileOrDie;

std::string Win(const std::string& posix) { return *ToWindowsPath(posix); }

// A MIME database of our own, so nothing depends on what the host has installed.
class MimeFolder {
 public:
  explicit MimeFolder(const TempRoot& root) : user_(root.Under("mime-user")), system_(root.Under("mime")) {
    WriteFileOrDie(system_ + "/globs2",
                   "# comment\n"
                   "50:text/plain:*.txt\n"
                   "40:text/x-old:*.txt\n"
                   "50:application/x-bare:*.bare\n"
                   "50:text/x-readme:README\n"
                   "50:text/x-log:*.log.*\n"
                   "50:text/x-cs-upper:*.C:cs\n"
                   "50:text/x-lower-c:*.c\n"
                   "50:text/x-local:*.mine\n");
    WriteFileOrDie(system_ + "/text/plain.xml",
                   "<?xml version=\"1.0\"?>\n<mime-type type=\"text/plain\">\n"
                   "  <comment xml:lang=\"de\">Textdokument</comment>\n"
                   "  <comment>plain text &amp; more</comment>\n</mime-type>\n");
    WriteFileOrDie(system_ + "/text/x-local.xml", "<comment>system description</comment>");
    WriteFileOrDie(user_ + "/globs2", "10:text/x-local:*.mine\n");
    WriteFileOrDie(user_ + "/text/x-local.xml", "<comment>user description</comment>");
  }
  std::vector<std::string> Folders() const { return {user_, system_}; }

 private:
  std::string user_;
  std::string system_;
};

TEST(MimeTypesTest, ExtensionsFindTheirTypeAndDescription) {
  TempRoot root;
  MimeFolder folder(root);
  MimeTypes mime(folder.Folders());
  EXPECT_EQ(mime.TypeOfExtension("txt"), "text/plain");  // the higher weight wins
  EXPECT_EQ(mime.TypeOfExtension("TXT"), "text/plain");
  EXPECT_EQ(mime.TypeOfExtension("C"), "text/x-cs-upper");
  EXPECT_EQ(mime.TypeOfExtension("c"), "text/x-lower-c");
  EXPECT_EQ(mime.TypeOfExtension("mine"), "text/x-local");
  EXPECT_EQ(mime.TypeOfExtension("log"), std::nullopt);  // only plain "*.ext" patterns count
  EXPECT_EQ(mime.TypeOfExtension("README"), std::nullopt);
  EXPECT_EQ(mime.TypeOfExtension(""), std::nullopt);
  EXPECT_EQ(mime.TypeOfExtension("zzz"), std::nullopt);
  EXPECT_EQ(mime.Description("text/plain"), "plain text & more");
  EXPECT_EQ(mime.Description("text/x-local"), "user description");  // earlier folder first
  EXPECT_EQ(mime.Description("application/x-bare"), "");
  EXPECT_EQ(mime.Description("../../etc/passwd"), "");
}

class ShellNamespaceTest : public ::testing::Test {
 protected:
  ShellNamespaceTest() {
    home_ = root_.Under("home/alice");
    std::filesystem::create_directories(home_ + "/Desktop");
    std::filesystem::create_directories(home_ + "/Documents");
    std::filesystem::create_directories(root_.Under("data/sub"));
    WriteFileOrDie(home_ + "/notes.txt", "12345");
    WriteFileOrDie(root_.Under("etc/hosts"), "127.0.0.1 localhost\n");  // a file mounted on its own
    WriteFileOrDie(home_ + "/raw.bare", "");
    WriteFileOrDie(home_ + "/.hidden", "h");
    std::filesystem::create_directory_symlink(root_.Under("data"), home_ + "/data-link");
  }

  TempRoot root_;
  std::string home_;
  FakeUserProfiles profiles_{{UserProfile{"alice", 1000, root_.Under("home/alice")}}};
  ScopedUserProfilesOverride use_profiles_{profiles_};
  FakeVolumes volumes_{"27 1 0:30 / / rw - overlay overlay rw\n"
                       "41 27 8:17 / " + root_.Under("data") + " rw - ext4 /dev/sdb1 rw\n"
                       "42 27 8:17 /hosts " + root_.Under("etc/hosts") + " rw - ext4 /dev/sdb1 rw\n"};
  ScopedVolumesOverride use_volumes_{volumes_};
  MimeFolder mime_folder_{root_};
  MimeTypes mime_{mime_folder_.Folders()};
  PosixShellNamespace shell_{mime_};
};

TEST_F(ShellNamespaceTest, MyComputerHoldsTheUsersFoldersAndTheFixedFileSystems) {
  std::optional<ShellItemId> root = shell_.ParseName(kMyComputerName);
  ASSERT_TRUE(root);
  EXPECT_EQ(shell_.FileSystemPath(*root), std::nullopt);
  std::optional<ShellItemInfo> info = shell_.GetInfo(*root);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->display_name, "My Computer");
  EXPECT_EQ(info->icon, ShellIcon::kComputer);

  EXPECT_EQ(shell_.GetSpecialFolder(ShellSpecialFolder::kDesktop), ShellItemId{Win(home_ + "/Desktop")});
  EXPECT_EQ(shell_.GetSpecialFolder(ShellSpecialFolder::kPersonal), ShellItemId{Win(home_ + "/Documents")});
  std::vector<ShellItemId> expected{{Win(home_)}, {Win(root_.Under("data"))}};
  EXPECT_EQ(shell_.ListMyComputer(), expected);

  std::filesystem::remove(home_ + "/Desktop");
  EXPECT_EQ(shell_.GetSpecialFolder(ShellSpecialFolder::kDesktop), std::nullopt);
}

TEST_F(ShellNamespaceTest, ItemsShowNameIconSizeAndTimeWithoutFollowingLinks) {
  struct Case {
    std::string path;
    std::string name;
    ShellIcon icon;
    ShellIcon open_icon;
  };
  const Case cases[] = {
      {"C:\\", "File System", ShellIcon::kDrive, ShellIcon::kDrive},
      {"C:", "File System", ShellIcon::kDrive, ShellIcon::kDrive},
      {Win(root_.Under("data")) + "\\", "data", ShellIcon::kDrive, ShellIcon::kDrive},
      {Win(root_.Under("data/sub")), "sub", ShellIcon::kFolder, ShellIcon::kFolderOpen},
      {Win(home_), "alice", ShellIcon::kHome, ShellIcon::kHome},
      {Win(home_ + "/Desktop"), "Desktop", ShellIcon::kDesktop, ShellIcon::kDesktop},
      {Win(home_ + "/Documents"), "Documents", ShellIcon::kDocuments, ShellIcon::kDocuments},
      {Win(home_ + "/notes.txt"), "notes.txt", ShellIcon::kFile, ShellIcon::kFile},
      {Win(home_ + "/.hidden"), ".hidden", ShellIcon::kFile, ShellIcon::kFile},
      {Win(home_ + "/data-link"), "data-link", ShellIcon::kLink, ShellIcon::kLink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<ShellItemId> id = shell_.ParseName(c.path);
    ASSERT_TRUE(id);
    EXPECT_EQ(shell_.FileSystemPath(*id), c.path);
    std::optional<ShellItemInfo> info = shell_.GetInfo(*id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->display_name, c.name);
    EXPECT_EQ(info->icon, c.icon);
    EXPECT_EQ(info->open_icon, c.open_icon);
  }
  EXPECT_EQ(shell_.ParseName(Win(home_ + "/missing")), std::nullopt);
  EXPECT_EQ(shell_.ParseName("relative\\path"), std::nullopt);

  std::optional<ShellItemStatus> file = shell_.GetStatus(Win(home_ + "/notes.txt"));
  ASSERT_TRUE(file);
  EXPECT_EQ(file->size, 5);
  EXPECT_EQ(file->kind, EntryKind::kFile);
  EXPECT_GT(file->modification_time, 1'500'000'000);
  std::optional<ShellItemStatus> link = shell_.GetStatus(Win(home_ + "/data-link"));
  ASSERT_TRUE(link);
  EXPECT_EQ(link->kind, EntryKind::kLink);
  EXPECT_EQ(link->size, 0);

  std::vector<DirEntry> entries;
  ASSERT_EQ(shell_.ListFolder(Win(home_), &entries), 0);
  int links = 0, folders = 0;
  for (const DirEntry& entry : entries) {
    if (entry.name == "data-link") {
      EXPECT_EQ(entry.kind, EntryKind::kLink);
    }
    links += entry.kind == EntryKind::kLink;
    folders += entry.kind == EntryKind::kFolder;
  }
  EXPECT_EQ(entries.size(), 6u);
  EXPECT_EQ(links, 1);
  EXPECT_EQ(folders, 2);
}

TEST_F(ShellNamespaceTest, FileTypesComeFromTheMimeDatabase) {
  EXPECT_EQ(shell_.FileTypeDescription("txt"), "plain text & more");
  EXPECT_EQ(shell_.FileTypeDescription("bare"), "");
  EXPECT_EQ(shell_.FileTypeDescription("unknown"), std::nullopt);
}

TEST_F(ShellNamespaceTest, OverrideReplacesTheProcessNamespace) {
  EXPECT_EQ(&CurrentShellNamespace(), &SystemShellNamespace());
  {
    ScopedShellNamespaceOverride use(shell_);
    EXPECT_EQ(&CurrentShellNamespace(), &shell_);
  }
  EXPECT_EQ(&CurrentShellNamespace(), &SystemShellNamespace());
}

TEST(WindowsPathTest, PathIsWithinComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool within;
  };
  const Case cases[] = {
      {"C:\\a\\b", "C:\\a\\b", true},      {"C:\\a\\b\\c", "C:\\a\\b", true},
      {"C:\\a\\b\\c", "C:\\a\\b\\", true}, {"C:\\a\\bc", "C:\\a\\b", false},
      {"C:\\a\\bc", "C:\\a\\b\\", false},  {"C:\\a", "C:\\a\\b", false},
      {"C:\\a", "C:", true},               {"C:\\a", "C:\\", true},
      {"C:", "C:\\", true},                {"D:\\a", "C:", false},
      {"C:\\A\\b", "C:\\a", false},        {"C:\\a", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathIsWithin(c.path, c.folder), c.within) << c.path << " in " << c.folder;
  }
}

}  // namespace
}  // namespace zarn::platform
