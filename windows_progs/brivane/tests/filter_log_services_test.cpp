/*
 * Tests EngineFilterLogEnvironment against the real engine stores in a temporary data folder. The
 * fixture fakes a single root mount and points TEMP at a scratch folder so the black list covers
 * it. It then opens the state and change databases and rebuilds the black list. Some tests call
 * the black-list, volume-path, scan-cache, file-state and scan-flag methods of the environment and
 * check the stores directly. Others drive FilterLogUpdater through DeviceFilterControl, with and
 * without a running FilterDaemon, including a damaged watched-folder list that is rebuilt from a
 * configuration database.
 */
#include "brivane/filter_log_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/black_list.h"
#include "core/change_database.h"
#include "core/configuration_store.h"
#include "core/file_state_db.h"
#include "core/filter_device.h"
#include "core/filter_list.h"
#include "core/filter_log_updater.h"
#include "core/install_paths.h"
#include "core/log.h"
#include "core/manifest.h"
#include "core/parameters.h"
#include "core/result_codes.h"
#include "core/scan_cache.h"
#include "core/sql_database.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "core/stored_manifest.h"
#include "core/volume_map.h"
#include "platform/registry.h"
#include "platform/system_root.h"
#include "platform/utf16.h"
#include "platform/volumes.h"
#include "platform/windows_path.h"
#include "support/temp_data_folder.h"
#include "zarnfilter/filter_daemon.h"

namespace zarn {
namespace {

// A single mount entry, for /, so the watched and scratch folders sit on one volume.
constexpr char kRootOnlyMountInfo[] = "27 1 8:1 / / rw - ext4 /dev/sda1 rw\n";

std::string WindowsOf(const std::string& posix) {
  // A path that cannot be converted becomes "?", so it shows up clearly in a failed expectation.
  return platform::ToWindowsPath(posix).value_or("?");
}

std::vector<std::string> Sorted(std::vector<std::string> paths) {
  // Sorts a copy, so comparisons do not depend on the order ListTrackedFiles returns.
  std::sort(paths.begin(), paths.end());
  return paths;
}

class FilterLogServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Scratch and the watched folder must exist before the black list and the volume map are built
    // from them.
    std::filesystem::create_directories(scratch_);
    std::filesystem::create_directories(watched_);
    std::filesystem::create_directories(platform::WindowsFolder());
    // The black list leaves out the temporary folder, which holds the test's root.
    const char* temp = std::getenv("TEMP");
    if (temp) saved_temp_ = temp;
    // TEMP must point at scratch before RebuildBlackList, because the black list is taken from it;
    // the 1 overwrites any existing value.
    setenv("TEMP", scratch_.c_str(), 1);
    ScopedLogSuppressor quiet;  // new database files are reported as invalid first
    ASSERT_TRUE(OpenStateDatabase());
    ChangeDatabase changes;
    // Opening and committing creates the change database, which later tests read through
    // GetChangedFiles.
    changes.Open();
    changes.Commit();
    // Mount points are enumerated before the black list is rebuilt.
    env_.EnumerateMountPoints();
    env_.RebuildBlackList();
  }
  void TearDown() override {
    // Releases the black list, then restores TEMP, or removes it if it was not set before.
    ReleaseBlackList();  // built for this test's temporary folder
    if (saved_temp_) {
      setenv("TEMP", saved_temp_->c_str(), 1);
    } else {
      unsetenv("TEMP");
    }
  }

  // Must come before scratch_ and watched_, because members are initialised in declaration order
  // and those two call data_.root().
  testing::TempDataFolder data_;
  platform::FakeVolumes volumes_{kRootOnlyMountInfo};
  // Declared after volumes_ for the same ordering reason; the override lasts as long as the
  // fixture.
  platform::ScopedVolumesOverride use_volumes_{volumes_};
  const std::string scratch_ = data_.root().Under("scratch");
  const std::string watched_ = data_.root().Under("home/alice");
  std::optional<std::string> saved_temp_;
  EngineFilterLogEnvironment env_;
};

TEST_F(FilterLogServicesTest, EnvironmentReachesTheEngineServices) {
  const std::string a = WindowsOf(watched_ + "/a.txt");
  const std::string b = WindowsOf(watched_ + "/b.txt");

  // Scratch is the TEMP folder, so any file inside it is black-listed.
  EXPECT_TRUE(env_.IsBlackListed(WindowsOf(scratch_ + "/x.tmp")));
  EXPECT_FALSE(env_.IsBlackListed(a));

  const VolumeFile v = env_.SplitVolumePath(a);
  EXPECT_TRUE(env_.IsKnownVolumeDevice(v.device));
  // Splitting a path into device and path and joining them again gives the same Windows path back.
  EXPECT_EQ(env_.JoinVolumePath(v), a);

  // Adding both paths and removing a leaves only b in both the set cache and the file-system
  // cache.
  env_.AddToScanCache({a, b});
  env_.RemoveFromScanCache({a});
  EXPECT_EQ(LoadCachedSetPaths(), std::vector<std::string>{b});
  EXPECT_EQ(LoadCachedFsPaths(), std::vector<std::string>{b});

  FileStateDb states;
  EXPECT_FALSE(env_.HasTrackedFiles());
  ASSERT_TRUE(states.SetStates({a, b}, FILE_STATE_TRACKED));
  EXPECT_TRUE(env_.HasTrackedFiles());
  EXPECT_EQ(Sorted(env_.ListTrackedFiles().value()), (std::vector<std::string>{a, b}));
  // Marking a for whole send moves it to FILE_STATE_FULL and takes it out of the tracked list.
  EXPECT_TRUE(env_.MarkForWholeSend({a}));
  EXPECT_EQ(states.GetState(a), FILE_STATE_FULL);
  EXPECT_EQ(env_.ListTrackedFiles(), std::vector<std::string>{b});
  // After a reset, b is also FULL and no file is tracked.
  EXPECT_TRUE(env_.ResetFileStates());
  EXPECT_TRUE(env_.ListTrackedFiles().value().empty());
  EXPECT_FALSE(env_.HasTrackedFiles());
  EXPECT_EQ(states.GetState(b), FILE_STATE_FULL);

  // Both flags are cleared first, so the test can see RequestScans set them.
  SetSetScanPending(false);
  SetFsScanPending(false);
  env_.RequestScans();
  EXPECT_TRUE(GetSetScanPending());
  EXPECT_TRUE(GetFsScanPending());
}

TEST_F(FilterLogServicesTest, StoredManifestGivesTheNewestVersion) {
  // Nothing has been stored yet, so no manifest is loaded.
  EXPECT_EQ(env_.LoadStoredManifest(), nullptr);
  Manifest m;
  m.SetHash(std::string(kEmptyManifestHash));
  constexpr char kDigest[] = "a9993e364706816aba3e25717850c26c9cd0d89d";
  m.AddVersion("C:\\a", FileVersion(100, 1000, 1, 16, -1, kDigest, 16, 040));
  m.AddVersion("C:\\a", FileVersion(200, 2000, 1, 24, -1, kDigest, 24, 040));
  m.AddVersion("C:\\gone", FileVersion(100, 1000, 1, 8, -1, kDigest, 8, 040));
  m.AddVersion("C:\\gone", FileVersion(200, 3000, 0, -1, 0, kEmptyManifestHash, 0, 0));
  StoreManifestText(m.Write());

  std::unique_ptr<FilterLogManifest> stored = env_.LoadStoredManifest();
  ASSERT_NE(stored, nullptr);
  struct Case {
    const char* path;
    std::optional<std::pair<uint32_t, int64_t>> facts;
  };
  // Each path reports the facts of its later version, 2000 and 24 for a, and 3000 and -1 for gone;
  // a path the manifest lacks gives nullopt.
  for (const Case& c : std::vector<Case>{{"C:\\a", {{2000, 24}}},
                                         {"C:\\gone", {{3000, -1}}},
                                         {"C:\\absent", std::nullopt}}) {
    SCOPED_TRACE(c.path);
    std::optional<ManifestFileFacts> facts = stored->FindFile(c.path);
    ASSERT_EQ(facts.has_value(), c.facts.has_value());
    if (facts) {
      EXPECT_EQ(std::make_pair(facts->mtime, facts->size), *c.facts);
    }
  }
}

TEST_F(FilterLogServicesTest, MissingWatcherResetsStatesAndRequestsScans) {
  const std::string a = WindowsOf(watched_ + "/a.txt");
  ASSERT_TRUE(FileStateDb().SetStates({a}, FILE_STATE_TRACKED));
  // The flags are cleared and a is tracked, so the failing pass can be seen resetting both.
  SetSetScanPending(false);
  SetFsScanPending(false);
  DeviceFilterControl control;
  EXPECT_EQ(control.GetFilterStatus(), 0xfffffffeu);
  FilterLogUpdater updater(control, env_);
  {
    ScopedLogSuppressor quiet;
    // With no watcher running the pass fails, and the test expects it to drop every tracked state
    // and set both scan flags.
    EXPECT_NE(updater.UpdateFilterLog(true, nullptr), 0);
  }
  EXPECT_TRUE(env_.ListTrackedFiles().value().empty());
  EXPECT_TRUE(GetSetScanPending());
  EXPECT_TRUE(GetFsScanPending());
}

TEST_F(FilterLogServicesTest, ChangesSeenByTheWatcherReachTheChangeDatabase) {
  filter::FilterDaemon daemon(filter::DefaultFilterDaemonOptions());
  std::string error;
  ASSERT_TRUE(daemon.Start(&error)) << error;
  DeviceFilterControl control;
  EXPECT_EQ(control.GetFilterStatus(), 0u);
  FilterLogUpdater updater(control, env_);
  // The first pass gives the watcher its log; then it is told what to watch.
  updater.UpdateFilterLog(true, nullptr);
  ASSERT_TRUE(WriteFilterList({WindowsOf(watched_)}));

  const std::string file = watched_ + "/a.txt";
  std::ofstream(file) << std::string(10000, 'x');
  const VolumeFile v = env_.SplitVolumePath(WindowsOf(file));
  bool seen = false;
  // Polls for up to 500 passes of 10 ms each; every pass moves the log of the watcher into the
  // change database before it is read with no limit.
  for (int i = 0; i < 500 && !seen; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    updater.UpdateFilterLog(true, nullptr);
    VolumeFileArray changed = GetChangedFiles(std::numeric_limits<int64_t>::max());
    seen = std::find(changed.begin(), changed.end(), v) != changed.end();
  }
  EXPECT_TRUE(seen);
  daemon.Stop();
}

// The watched-folder list is derived from the configuration: when the watcher cannot read it,
// a pass writes it again and the watcher watches the selected folders once more.
TEST_F(FilterLogServicesTest, AListTheWatcherCannotReadIsWrittenAgainFromTheConfiguration) {
  // Registers a configuration folder and marks the product as configured, so the list can be
  // derived from the configuration.
  const std::string config = data_.root().Under("var/lib/zarn/config");
  std::filesystem::create_directories(config);
  platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(), WindowsOf(config));
  SetConfigured(true);
  {
    // Builds a configuration with one selected set that includes the watched folder.
    ConfigurationStore::CreateSchema(/*keep_complete=*/true);
    SqlDatabase db;
    db.Open(ConfigurationStore::FilePath());
    db.Execute("INSERT INTO sets(name,user,selected) VALUES('Documents',1,1)");
    SqlStatement folder = db.Prepare("INSERT INTO fsitems(set_id,include,folder) VALUES(?,1,?)");
    folder.Bind(1, db.GetLastRowId());
    folder.Bind(2, WindowsOf(watched_));
    folder.Execute();
  }
  const std::string list = platform::WindowsFolder() + "/zarn.flt";
  auto daemon = std::make_unique<filter::FilterDaemon>(filter::DefaultFilterDaemonOptions());
  std::string error;
  ASSERT_TRUE(daemon->Start(&error)) << error;
  // Writes a valid list while the first daemon runs, then damages it while no daemon holds it.
  ASSERT_TRUE(WriteFilterList({WindowsOf(watched_)}));
  daemon->Stop();
  std::ofstream(list, std::ios::app) << 'x';  // damaged: no longer whole UTF-16
  daemon = std::make_unique<filter::FilterDaemon>(filter::DefaultFilterDaemonOptions());
  ASSERT_TRUE(daemon->Start(&error)) << error;

  DeviceFilterControl control;
  EXPECT_EQ(control.GetFilterStatus(), kFilterStatusListUnreadable);
  FilterLogUpdater updater(control, env_);
  {
    ScopedLogSuppressor quiet;
    // The pass itself reports FILTER_ERROR, but it rewrites the list, so afterwards the watcher
    // status reads 0.
    EXPECT_EQ(updater.UpdateFilterLog(true, nullptr), FILTER_ERROR);
  }
  EXPECT_EQ(control.GetFilterStatus(), 0u);
  std::ifstream in(list, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string text =
      platform::DecodeUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  // One line, naming the selected folder or a folder above it.
  const VolumeFile v = env_.SplitVolumePath(WindowsOf(watched_));
  ASSERT_FALSE(text.empty());
  // Exactly one line, ending in its only '\n'.
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  const std::string listed = text.substr(0, text.size() - 1);
  // The listed folder must be a prefix of the device-and-path form of the watched folder.
  EXPECT_EQ((v.device + ":" + v.path).rfind(listed, 0), 0u) << listed;
  daemon->Stop();
}

}  // namespace
}  // namespace zarn
