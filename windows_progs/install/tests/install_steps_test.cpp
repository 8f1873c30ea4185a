/*
 * Tests InstallSystem and UninstallService inside a temporary root. One install checks folder and
 * key-file modes and settings values, and a rerun must keep the generated keys. An upgrade case,
 * run only as root, checks that other users' leftovers in the pipe folder go while root's entries,
 * subfolders and link targets stay. A third case checks the service registration, that a start
 * type changed later is kept, and that removal succeeds twice.
 */
#include "install/install_steps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/install_keys.h"
#include "core/install_paths.h"
#include "platform/registry.h"
#include "platform/windows_path.h"
#include "platform/service_control.h"
#include "platform/system_root.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// Keeps only permission, set-id and sticky bits. A failed stat is reported and yields 0 through
// the zeroed struct.
uint32_t ModeOf(const std::string& posix) {
  struct stat st {};
  EXPECT_EQ(stat(posix.c_str(), &st), 0) << posix;
  return st.st_mode & 07777;
}

TEST(InstallStepsTest, SetsUpFoldersSettingsKeysAndServersAndKeepsKeysOnRerun) {
  testing::TempRoot root;
  InstallOptions options;
  options.ca_bundle_pem = "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n";
  options.data_host = "127.0.0.1";
  options.data_port = 4443;
  options.config_application = "/usr/bin/zarnconf";
  ASSERT_TRUE(InstallSystem(options));

  // Sticky: members may add entries to the shared folders but not remove or rename others'.
  EXPECT_EQ(ModeOf(platform::DefaultDataFolder()) & 01777, 01770u);
  // The mask drops the set-group-id bit of 03770, so only sticky and rwx for owner and group are
  // compared.
  EXPECT_EQ(ModeOf(platform::DefaultConfigFolder()) & 01777, 01770u);
  EXPECT_EQ(ModeOf(platform::PrivateTempFolder()), 0700u);
  EXPECT_EQ(ModeOf(platform::EngineRecordFolder()), 0700u);
  EXPECT_EQ(ModeOf(platform::PipeFolder()), 0750u);
  EXPECT_EQ(ModeOf(platform::UnderRoot("run/zarn")), 0755u);
  // Present because ca_bundle_pem was set; its mode comes from the install's SetMode after
  // writing.
  EXPECT_EQ(ModeOf(platform::WindowsFolder() + "/zarnca.pem"), 0644u);
  // The members' programs read the parameter cipher's keys; the data key is the engine's alone.
  EXPECT_EQ(ModeOf(platform::WindowsFolder() + "/zarnkeys.dat"), 0640u);
  EXPECT_EQ(ModeOf(platform::WindowsFolder() + "/zarndatakey.dat"), 0600u);
  // Stored data paths are in Windows form: drive C: and backslash separators.
  EXPECT_EQ(GetDataFilePath(0).substr(0, 2), "C:");
  EXPECT_NE(GetDataFilePath(0).find("zarn\\data\\zarnstate.dat"), std::string::npos);
  EXPECT_EQ(platform::ReadRegString(GetProductKeyPath(), "DataServerHost"), "127.0.0.1");
  EXPECT_EQ(platform::ReadRegDword(GetProductKeyPath(), "DataServerPort"), 4443u);
  // web_host was left unset, so no value is written for it.
  EXPECT_FALSE(platform::ReadRegString(GetProductKeyPath(), "WebServerHost").has_value());
  // The members' programs write the parameters below a key that only root can make.
  EXPECT_TRUE(platform::CurrentRegistry().KeyExists(GetParamsPath()));
  // Stored as the status program reads it back.
  EXPECT_EQ(platform::ToPosixPath(
                platform::ReadRegString(GetProductKeyPath(), "ConfigApplication").value_or("")),
            "/usr/bin/zarnconf");

  // Keys from the first run, compared after a second run with empty options.
  std::optional<InstallKeys> first = LoadInstallKeys();
  std::optional<std::vector<uint8_t>> first_data = LoadDefaultDataKey();
  ASSERT_TRUE(first && first_data);
  // A rerun without options must still succeed and leave both keys as they were.
  ASSERT_TRUE(InstallSystem(InstallOptions{}));
  std::optional<InstallKeys> second = LoadInstallKeys();
  ASSERT_TRUE(second);
  EXPECT_EQ(first->param_key, second->param_key);
  EXPECT_EQ(first_data, LoadDefaultDataKey());
}

// An upgrade from the layout in which the members' programs served their pipes in root's pipe
// folder: what other users left there goes (a member can no longer remove it); root's pipes,
// a folder and what a left link points to stay.
TEST(InstallStepsTest, AnUpgradeRemovesTheStalePipesOfOtherUsers) {
  // Only root can give entries another owner through lchown.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to leave entries as another user";
  testing::TempRoot root;
  const std::string pipes = platform::PipeFolder();
  std::filesystem::create_directories(pipes);
  // Made world-writable and sticky before installing; the install must bring it back to 0750.
  ASSERT_EQ(chmod(pipes.c_str(), 01777), 0);
  const std::string target = platform::UnderRoot("kept.txt");
  std::ofstream(target) << "kept";
  // Any nonzero owner counts as another user for the removal.
  const uid_t member = 1000;
  ASSERT_EQ(mknod((pipes + "/zarnconfig").c_str(), S_IFSOCK | 0660, 0), 0);
  // Left owned by root, so it belongs to the engine and must survive.
  ASSERT_EQ(mknod((pipes + "/zarnstatus").c_str(), S_IFSOCK | 0660, 0), 0);
  std::ofstream(pipes + "/left.txt") << "x";
  // A link to a file outside the folder, so removing the link must not reach kept.txt.
  ASSERT_EQ(symlink(target.c_str(), (pipes + "/link").c_str()), 0);
  std::filesystem::create_directory(pipes + "/folder");
  // lchown changes the link itself rather than its target; the folder gets the member as owner
  // too.
  for (const char* name : {"zarnconfig", "left.txt", "link", "folder"})
    ASSERT_EQ(lchown((pipes + "/" + name).c_str(), member, member), 0) << name;

  ASSERT_TRUE(InstallSystem(InstallOptions{}));
  EXPECT_EQ(ModeOf(pipes), 0750u);
  for (const char* gone : {"zarnconfig", "left.txt", "link"})
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(pipes + "/" + gone))) << gone;
  EXPECT_TRUE(std::filesystem::exists(pipes + "/zarnstatus"));
  // Folders are skipped even when another user owns them.
  EXPECT_TRUE(std::filesystem::is_directory(pipes + "/folder"));
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST(InstallStepsTest, RegistersTheServiceOnceAndKeepsTheStartTypeChosenSince) {
  testing::TempRoot root;
  InstallOptions options;
  options.service_host = "/usr/lib/zarn/zarnsvc";
  options.service_unit = "zarnbackup.service";
  // A first registration finds no stored start type and so starts automatically.
  ASSERT_TRUE(InstallSystem(options));
  const std::string key = platform::ServiceRegistryKey(kInstalledServiceName);
  // The host is stored quoted as the image path.
  EXPECT_EQ(platform::ReadRegString(key, "ImagePath"), "\"/usr/lib/zarn/zarnsvc\"");
  EXPECT_EQ(platform::ReadRegString(key, platform::kServiceUnitValue), "zarnbackup.service");
  EXPECT_EQ(platform::QueryServiceStartType(kInstalledServiceName), platform::ServiceStartType::kAuto);

  // A start type changed after installing must survive the next install.
  ASSERT_EQ(platform::ChangeServiceStartType(kInstalledServiceName, platform::ServiceStartType::kDisabled),
            platform::kServiceErrorNone);
  options.service_host = "/opt/zarn/zarnsvc";
  // Registering again with a new host updates the image path but keeps kDisabled.
  ASSERT_TRUE(InstallSystem(options));
  EXPECT_EQ(platform::ReadRegString(key, "ImagePath"), "\"/opt/zarn/zarnsvc\"");
  EXPECT_EQ(platform::QueryServiceStartType(kInstalledServiceName), platform::ServiceStartType::kDisabled);

  EXPECT_TRUE(UninstallService());
  // Once removed, the service has no start type to query.
  EXPECT_EQ(platform::QueryServiceStartType(kInstalledServiceName), std::nullopt);
  // Removing a service that is no longer registered still reports success.
  EXPECT_TRUE(UninstallService());
}

}  // namespace
}  // namespace zarn
