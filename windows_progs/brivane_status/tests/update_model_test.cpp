/*
 * Checks the update flow's pure decisions and the installer command check, then the escaping of
 * the restore login page. DecideUpdate and DeclinedVersionToStore are tested on fixed messages.
 * The installer tests make a real program file in the Windows folder and tell
 * TrustedInstallerCommand its Windows-style path, so both the name match and the owner and mode
 * check are exercised.
 */
#include "brivane_status/update_model.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "brivane_status/restore_page.h"
#include "core/install_paths.h"
#include "platform/system_root.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

// Read low word first by the installer name format, this gives the name zarn-1_6_5_0.exe.
constexpr uint64_t kVersion = 0x0000000500060001;  // 1.6.5.0

TEST(UpdateModelTest, Decisions) {
  const UpdatePipeMessage offer(kVersion, false, "x");
  const UpdatePipeMessage required(kVersion, true, "x");
  // Automatic updates run even an offer whose version was never declined.
  EXPECT_EQ(DecideUpdate(offer, true, 0), UpdateAction::kRunNow);
  EXPECT_EQ(DecideUpdate(required, true, static_cast<int64_t>(kVersion)), UpdateAction::kRunNow);
  EXPECT_EQ(DecideUpdate(offer, false, 0), UpdateAction::kPrompt);
  // Only an optional offer of the version declined last is dropped; a required one (next line) is
  // still offered.
  EXPECT_EQ(DecideUpdate(offer, false, static_cast<int64_t>(kVersion)), UpdateAction::kNothing);
  EXPECT_EQ(DecideUpdate(required, false, static_cast<int64_t>(kVersion)), UpdateAction::kPrompt);
  EXPECT_EQ(DeclinedVersionToStore(offer), static_cast<int64_t>(kVersion));
  // A required update stores nothing, so it is offered again next time.
  EXPECT_EQ(DeclinedVersionToStore(required), std::nullopt);
}

class InstallerCommandTest : public ::testing::Test {
 protected:
  // Creates the installer that the version is named for, as the POSIX file program_ and as the
  // Windows path windows_ that update messages carry. Mode 0755 keeps the file from being writable
  // by others, which the protected check needs.
  void SetUp() override {
    folder_ = platform::WindowsFolder();
    std::filesystem::create_directories(folder_);
    chmod(folder_.c_str(), 0755);
    program_ = folder_ + "/zarn-1_6_5_0.exe";
    std::ofstream(program_) << "#!/bin/sh\n";
    chmod(program_.c_str(), 0755);
    windows_ = GetFilterListPath(1) + "\\zarn-1_6_5_0.exe";
  }
  testing::TempDataFolder install_;
  std::string folder_, program_, windows_;
};

TEST_F(InstallerCommandTest, OnlyTheVersionNamedRootInstallerRuns) {
  // The installer file must be owned by root, so without root the test is skipped.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the installer";
  testing::LogCapture log;
  auto argv = TrustedInstallerCommand(UpdatePipeMessage(kVersion, false, windows_ + " /SILENT"));
  ASSERT_TRUE(argv);
  EXPECT_EQ(*argv, (std::vector<std::string>{program_, "/SILENT"}));
  EXPECT_TRUE(TrustedInstallerCommand(UpdatePipeMessage(kVersion, false, windows_)));
  // Refused: an arbitrary shell command, the right name in another folder, and arguments with no
  // program.
  const char* refused[] = {
      "/bin/sh -c 'rm -rf /'",
      "C:\\elsewhere\\zarn-1_6_5_0.exe /SILENT",
      " /SILENT",
  };
  for (const char* command : refused)
    EXPECT_FALSE(TrustedInstallerCommand(UpdatePipeMessage(kVersion, false, command))) << command;
  // Another version's name, or more arguments.
  EXPECT_FALSE(TrustedInstallerCommand(UpdatePipeMessage(kVersion + 1, false, windows_)));
  // Only " /SILENT" exactly may follow the program; trailing text is refused.
  EXPECT_FALSE(TrustedInstallerCommand(UpdatePipeMessage(kVersion, false, windows_ + " /SILENT; x")));
  EXPECT_TRUE(log.Contains("Error: Refusing to run update command /bin/sh -c 'rm -rf /'"));
  // A file others may change is not run.
  chmod(program_.c_str(), 0777);
  // The same name and command, but the file is now writable by everyone.
  EXPECT_FALSE(TrustedInstallerCommand(UpdatePipeMessage(kVersion, false, windows_)));
}

TEST(RestorePageTest, ValuesAreEscapedAndTheSiteCommentKeepsItsLength) {
  const std::string page = RestoreLoginPageText("https://www.zarnbackup.example/login",
                                                "https://www.zarnbackup.example", "ann&bob",
                                                "p\"><script>alert(1)</script>");
  EXPECT_NE(page.find("action=\"https://www.zarnbackup.example/login\""), std::string::npos);
  // 30 is the length of the site address, written with four digits.
  EXPECT_NE(page.find("<!-- saved from url=(0030)https://www.zarnbackup.example -->"), std::string::npos);
  EXPECT_NE(page.find("name=\"username\" value=\"ann&amp;bob\""), std::string::npos);
  EXPECT_NE(page.find("value=\"p&quot;&gt;&lt;script&gt;alert(1)&lt;/script&gt;\""), std::string::npos);
  // The raw tag from the password must not survive anywhere on the page.
  EXPECT_EQ(page.find("<script>alert"), std::string::npos);
  EXPECT_NE(page.find("name=\"dest\" value=\"/send\""), std::string::npos);
  EXPECT_EQ(HtmlEscape("a'b"), "a&#39;b");
}

}  // namespace
}  // namespace zarn
