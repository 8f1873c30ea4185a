// Folders scheduled for removal at the next boot through the export, and the boot simulated
// below the temporary root by systemd-tmpfiles, as systemd-tmpfiles-setup.service runs it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/boot_removal.h"
#include "platform/windows_path.h"
#include "setupkit/setupkit.h"
#include "support/child_within.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

namespace fs = std::filesystem;

class FolderRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v systemd-tmpfiles >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "systemd-tmpfiles is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "the list of removals at boot is root's";
  }
  // Makes the folder, with a file in it; its Windows form.
  std::string Folder(const std::string& relative) {
    const std::string path = root_.Under(relative);
    testing::WriteFileOrDie(path + "/file", "x");
    return platform::ToWindowsPath(path).value();
  }
  bool Exists(const std::string& relative) {
    std::error_code ec;
    return fs::symlink_status(root_.Under(relative), ec).type() != fs::file_type::not_found;
  }
  void Boot() {
    const std::string command =
        "systemd-tmpfiles --root='" + root_.path() + "' --remove --boot 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }

  testing::TempRoot root_;
};

TEST_F(FolderRemovalTest, TheWholeTreeGoesAtTheNextBootAndOnlyThen) {
  const std::string data = Folder("var/lib/zarn/data");
  testing::WriteFileOrDie(root_.Under("var/lib/zarn/data/.config/deep/er/file"), "x");
  // A link inside goes, what it points to stays.
  testing::WriteFileOrDie(root_.Under("home/alice/keep"), "x");
  fs::create_directory_symlink(root_.Under("home/alice"), root_.Under("var/lib/zarn/data/link"));
  Folder("var/lib/zarn/database");  // shares the folder's name as a prefix

  EXPECT_EQ(DeleteDirOnReboot(data.c_str()), 1);
  EXPECT_EQ(DeleteDirOnReboot(data.c_str()), 1);  // listed once
  EXPECT_TRUE(Exists("var/lib/zarn/data/.config/deep/er/file"));
  Boot();
  EXPECT_FALSE(Exists("var/lib/zarn/data"));
  EXPECT_TRUE(Exists("var/lib/zarn/database/file"));
  EXPECT_TRUE(Exists("home/alice/keep"));
  // The list went with it: the next boot removes nothing.
  EXPECT_FALSE(Exists("etc/tmpfiles.d/zarn-remove-at-boot.conf"));
  Folder("var/lib/zarn/data");
  Boot();
  EXPECT_TRUE(Exists("var/lib/zarn/data/file"));
}

// The list's folder is every user's to open and lock: a lock held there keeps the installer
// waiting only a moment.
TEST_F(FolderRemovalTest, ALockHeldOnTheListsFolderHoldsNoInstallerUp) {
  const std::string data = Folder("var/lib/zarn/data");
  fs::create_directories(root_.Under("etc/tmpfiles.d"));
  const int held = open(root_.Under("etc/tmpfiles.d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(testing::RunInChildWithin(10000, [&] { return DeleteDirOnReboot(data.c_str()) == 1; }),
            testing::ChildOutcome::kTrue);
  close(held);
  Boot();
  EXPECT_FALSE(Exists("var/lib/zarn/data"));
}

TEST_F(FolderRemovalTest, LongPathsAreNeverCutIntoAnotherPath) {
  // A folder whose path is far longer than 260 bytes, and siblings named as its path cut short.
  std::string relative = "long";
  while (root_.Under(relative).size() < 400) relative += "/" + std::string(60, 'n');
  const std::string target = Folder(relative);
  const std::string posix = root_.Under(relative);
  for (size_t cut : {259u, 260u}) {
    const std::string sibling = posix.substr(0, cut);
    ASSERT_NE(sibling.back(), '/');
    testing::WriteFileOrDie(sibling + "/file", "x");
  }
  EXPECT_EQ(DeleteDirOnReboot(target.c_str()), 1);
  Boot();
  EXPECT_FALSE(Exists(relative));
  for (size_t cut : {259u, 260u}) EXPECT_TRUE(fs::exists(posix.substr(0, cut) + "/file")) << cut;
}

TEST_F(FolderRemovalTest, NamesAreTakenLiterally) {
  // Blanks, quotes, glob and specifier characters name exactly one folder.
  const std::string odd = "var/lib/zarn/my [data] {a,b} * ? 'x' \"y\" %h";
  const std::string target = Folder(odd);
  for (const char* look_alike : {"var/lib/zarn/my d", "var/lib/zarn/a", "var/lib/zarn/myx"})
    Folder(look_alike);
  EXPECT_EQ(DeleteDirOnReboot(target.c_str()), 1);
  Boot();
  EXPECT_FALSE(Exists(odd));
  for (const char* look_alike : {"var/lib/zarn/my d", "var/lib/zarn/a", "var/lib/zarn/myx"})
    EXPECT_TRUE(Exists(std::string(look_alike) + "/file")) << look_alike;
  // A backslash, which no Windows-form name carries, is taken literally by the list too.
  testing::WriteFileOrDie(root_.Under("back\\slash/file"), "x");
  testing::WriteFileOrDie(root_.Under("backslash/file"), "x");
  EXPECT_EQ(platform::ScheduleRemovalAtBoot(root_.Under("back\\slash")), 0);
  Boot();
  EXPECT_FALSE(Exists("back\\slash"));
  EXPECT_TRUE(Exists("backslash/file"));
}

TEST_F(FolderRemovalTest, PathsThatCannotBeScheduledAreRefused) {
  const std::string root = platform::ToWindowsPath(root_.path()).value();
  for (const std::string& path :
       {std::string(), std::string("D:\\data"), std::string("var\\lib\\zarn"), root, root + "\\",
        root + "\\a\\..\\b", root + "\\a\\.\\b", std::string("C:\\elsewhere\\data"),
        root + "\\a\nb", root + "\\" + std::string(5000, 'x')}) {
    EXPECT_EQ(DeleteDirOnReboot(path.c_str()), 0) << path;
  }
  EXPECT_EQ(DeleteDirOnReboot(nullptr), 0);
  EXPECT_FALSE(Exists("etc/tmpfiles.d/zarn-remove-at-boot.conf"));
  // A folder that does not exist yet can be scheduled; the boot has nothing to do for it.
  EXPECT_EQ(DeleteDirOnReboot((root + "\\var\\lib\\zarn").c_str()), 1);
  Boot();
  EXPECT_FALSE(Exists("var/lib/zarn"));
}

}  // namespace
}  // namespace zarn
