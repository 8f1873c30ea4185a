#include "brivane/change_computation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "brivane/backup_thread.h"
#include "core/install_paths.h"
#include "core/manifest.h"
#include "core/result_codes.h"
#include "core/state_database.h"
#include "core/worker_thread.h"
#include "core/log.h"
#include "platform/system_root.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

TEST(ChangeEstimateTest, WireSizes) {
  struct Case {
    int64_t size;
    int64_t whole;
  } cases[] = {{0, 12}, {1, 12}, {7, 12}, {8, 24}, {9, 24}, {4096, 5472}};
  for (const Case& c : cases) EXPECT_EQ(WholeFileEstimate(c.size), c.whole) << c.size;
  EXPECT_EQ(PatchEstimate(1), 5472);
  EXPECT_EQ(PatchEstimate(0), 12);
  // A patch of a 4 GiB region no longer wraps.
  EXPECT_EQ(PatchEstimate(1 << 20), ((int64_t{1} << 32) + 16) / 9 * 12);
  EXPECT_EQ(WholeFileEstimate(int64_t{6} << 30), ((int64_t{6} << 30) + 16) / 9 * 12);
}

TEST(OldInstallersTest, VersionsBelowTheLatestGo) {
  testing::TempDataFolder data;
  const std::string folder = platform::WindowsFolder();
  std::filesystem::create_directories(folder);
  const char* gone[] = {"0_0_0_0", "0_9_9_9", "1_5_9_9", "1_6_4_9", "1_6_0_0"};
  const char* kept[] = {"1_6_5_0", "1_6_5_1", "1_7_0_0", "2_0_0_0", "1_6_4_10"};
  for (const char* v : gone) testing::WriteFileOrDie(folder + "/zarn-" + v + ".exe", "x");
  for (const char* v : kept) testing::WriteFileOrDie(folder + "/zarn-" + v + ".exe", "x");
  DeleteOldInstallers(1 | uint64_t{6} << 16 | uint64_t{5} << 32 | uint64_t{0} << 48);
  for (const char* v : gone) EXPECT_FALSE(std::filesystem::exists(folder + "/zarn-" + v + ".exe")) << v;
  for (const char* v : kept) EXPECT_TRUE(std::filesystem::exists(folder + "/zarn-" + v + ".exe")) << v;
}

// A stop during the change computation must end it as cancelled, with no state changed.
TEST(ComputeChangesTest, StopCancelsWithoutChangingStates) {
  testing::TempDataFolder data;
  {
    ScopedLogSuppressor quiet;
    ASSERT_TRUE(OpenStateDatabase());
  }
  const std::string file = data.File("a.txt");
  testing::WriteFileOrDie(file, "content");
  const std::string path = *platform::ToWindowsPath(file);
  PathSet set{path};
  Manifest manifest;
  std::atomic<int32_t> result{0};
  WorkerThread worker;
  ASSERT_TRUE(worker.Start([&] {
    while (!ThreadShouldStop()) SleepUnlessStopped(1);
    FileStateDb states;
    HistoryEntry history;
    ChangeSummary summary;
    result = ComputeChanges(set, states, manifest, history, summary);
  }));
  worker.RequestStop();
  worker.Join();
  EXPECT_EQ(result.load(), RESULT_CANCELLED);
  FileStateDb states;
  EXPECT_EQ(states.GetState(path), FILE_STATE_UNKNOWN);
}

}  // namespace
}  // namespace zarn
