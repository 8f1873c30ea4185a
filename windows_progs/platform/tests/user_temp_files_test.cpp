#include "platform/user_temp_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "platform/process_launch.h"
#include "platform/single_instance.h"
#include "support/scoped_environment.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

namespace fs = std::filesystem;

// Points the user's runtime folder at a private folder of the test.
class UserTempFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = root_.Under("run/user");
    fs::create_directories(runtime_);
    chmod(runtime_.c_str(), 0700);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_ = old != nullptr;
    if (old) old_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
  }
  void TearDown() override {
    if (had_) setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else unsetenv("XDG_RUNTIME_DIR");
  }
  // Makes the runtime folder unusable (open to others), plants a link where a shared temporary
  // folder's name for this user would be, and gives the user a home; the home's path.
  std::string WithoutPrivateRuntimeFolder() {
    chmod(runtime_.c_str(), 0755);
    const std::string tmp = root_.Under("tmp");
    fs::create_directories(tmp);
    fs::create_directory_symlink(root_.Under("elsewhere"), tmp + "/zarn-" + std::to_string(geteuid()));
    const std::string home = root_.Under("home/u");
    fs::create_directories(home);
    env_.emplace(std::vector<std::pair<std::string, std::string>>{
        {"TMPDIR", tmp}, {"HOME", home}, {"XDG_STATE_HOME", ""}});
    return home;
  }

  testing::TempRoot root_;
  std::string runtime_, old_;
  bool had_ = false;
  std::optional<testing::ScopedEnvironment> env_;
};

TEST_F(UserTempFilesTest, FilesArePrivateAndOnlyOursAreCleanedUp) {
  ASSERT_EQ(UserTempFolder(), runtime_);
  std::string page;
  ASSERT_EQ(CreateUserTempFile(".html", "<p>secret</p>", &page), 0);
  struct stat st {};
  ASSERT_EQ(stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(page.substr(0, runtime_.size() + 5), runtime_ + "/zarn");
  std::ifstream in(page);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "<p>secret</p>");

  std::ofstream(runtime_ + "/zarnABCDEF.tmp") << "an engine fragment name";
  std::ofstream(runtime_ + "/other.html") << "someone else's";
  fs::create_directory(runtime_ + "/zarnFOLDER.html");
  const std::vector<std::string> removed = RemoveStaleUserTempFiles(".html");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_FALSE(fs::exists(page));
  EXPECT_TRUE(fs::exists(runtime_ + "/zarnABCDEF.tmp"));
  EXPECT_TRUE(fs::exists(runtime_ + "/other.html"));
  EXPECT_TRUE(fs::exists(runtime_ + "/zarnFOLDER.html"));
  EXPECT_EQ(RemoveUserTempFile(page), ENOENT);
}

// Where the runtime folder cannot serve, the files go to the user's own state folder: a name in a
// shared temporary folder could be made first by another user, and no page could be written.
TEST_F(UserTempFilesTest, AnOpenRuntimeFolderIsNotUsedNorASharedTemporaryFolder) {
  const std::string home = WithoutPrivateRuntimeFolder();
  std::optional<std::string> folder = UserTempFolder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, home + "/.local/state/zarn");
  struct stat st {};
  ASSERT_EQ(lstat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string page;
  ASSERT_EQ(CreateUserTempFile(".html", "<p>page</p>", &page), 0);
  EXPECT_EQ(page.substr(0, folder->size() + 1), *folder + "/");

  const std::string state = root_.Under("state");
  testing::ScopedEnvironment own_state({{"XDG_STATE_HOME", state}});
  EXPECT_EQ(UserTempFolder(), state + "/zarn");
  // Open to others (or another user's): refused, and the cause told.
  chmod((state + "/zarn").c_str(), 0755);
  int error = 0;
  EXPECT_FALSE(UserTempFolder(&error));
  EXPECT_EQ(error, EPERM);
}

TEST_F(UserTempFilesTest, OneInstancePerName) {
  bool elsewhere = true;
  std::unique_ptr<SingleInstanceLock> first = SingleInstanceLock::Acquire("Zarn Status", &elsewhere);
  ASSERT_TRUE(first);
  EXPECT_FALSE(elsewhere);
  // flock locks belong to the open file: a second open in this process is refused too.
  EXPECT_FALSE(SingleInstanceLock::Acquire("Zarn Status", &elsewhere));
  EXPECT_TRUE(elsewhere);
  EXPECT_TRUE(SingleInstanceLock::Acquire("Zarn Configuration"));
  first.reset();
  EXPECT_TRUE(SingleInstanceLock::Acquire("Zarn Status"));
}

// Where the runtime folder cannot serve, a lock in a place other users can make first (a shared
// temporary folder) would let any of them keep the program from starting.
TEST_F(UserTempFilesTest, TheLockNeedsNoFolderOthersCouldMakeFirst) {
  const std::string home = WithoutPrivateRuntimeFolder();
  bool elsewhere = true;
  int error = -1;
  std::unique_ptr<SingleInstanceLock> lock = SingleInstanceLock::Acquire("Zarn Status", &elsewhere, &error);
  ASSERT_TRUE(lock) << "error " << error;
  EXPECT_EQ(error, 0);
  struct stat st {};
  ASSERT_EQ(lstat((home + "/.local/state/zarn").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(SingleInstanceLock::Acquire("Zarn Status", &elsewhere, &error));
  EXPECT_TRUE(elsewhere);

  // No place at all: the cause is told, not "held elsewhere".
  lock.reset();
  const std::string file = root_.Under("not-a-folder");
  std::ofstream(file) << "x";
  testing::ScopedEnvironment no_home({{"HOME", file}});
  EXPECT_FALSE(SingleInstanceLock::Acquire("Zarn Status", &elsewhere, &error));
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(error, ENOTDIR);
}

TEST_F(UserTempFilesTest, ProtectedRootProgramsAndLaunching) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the test program";
  const std::string folder = root_.Under("var/lib/zarn/system");
  fs::create_directories(folder);
  chmod(folder.c_str(), 0755);
  const std::string program = folder + "/zarn-1_6_5_0.exe";
  const std::string marker = root_.Under("ran");
  std::ofstream(program) << "#!/bin/sh\necho \"$1\" > " << marker << "\n";
  chmod(program.c_str(), 0755);
  EXPECT_TRUE(IsProtectedRootProgram(program));
  chmod(program.c_str(), 0775);
  EXPECT_FALSE(IsProtectedRootProgram(program));  // group-writable
  chmod(program.c_str(), 0644);
  EXPECT_FALSE(IsProtectedRootProgram(program));  // not executable
  chmod(program.c_str(), 0755);
  chmod(folder.c_str(), 0777);
  EXPECT_FALSE(IsProtectedRootProgram(program));  // anyone could replace it
  chmod(folder.c_str(), 0755);
  fs::create_symlink(program, folder + "/link.exe");
  EXPECT_FALSE(IsProtectedRootProgram(folder + "/link.exe"));

  EXPECT_TRUE(LaunchDetached({program, "/SILENT"}));
  // The shell creates the marker before it writes the line: wait for the whole line.
  std::string line;
  for (int i = 0; i < 500 && line != "/SILENT"; ++i) {
    usleep(10000);
    std::ifstream in(marker);
    std::getline(in, line);
  }
  EXPECT_EQ(line, "/SILENT");
  EXPECT_FALSE(LaunchDetached({folder + "/missing"}));
  EXPECT_FALSE(LaunchDetached({"relative/path"}));
}

}  // namespace
}  // namespace zarn::platform
