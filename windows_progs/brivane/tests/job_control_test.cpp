#include "brivane/job_control.h"

#include <gtest/gtest.h>

#include <atomic>

#include "core/install_paths.h"
#include "core/sql_database.h"
#include "core/sql_statement.h"
#include "core/state_database.h"
#include "engine_test_util.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_data_folder.h"

namespace zarn {
namespace {

using testing::WaitUntil;

class JobControlTest : public ::testing::Test {
 protected:
  JobControlTest()
      : jobs_(status_,
              [this](MessageQueue&) {
                ++backups_;
                IdleUntilStopped();
              },
              [this](RestoreJob& job, MessageQueue&) {
                restored_id_ = job.restore_id;
                IdleUntilStopped();
              }) {}

  int64_t AddRestoreRequest(const std::string& key_name) {
    SqlDatabase db;
    db.Open(StateDatabasePath());
    SqlStatement insert = db.Prepare(
        "INSERT INTO restores(request_time,machine_id,machine_alias,encryption_key)"
        " VALUES(1,'m','alias',?)");
    insert.Bind(1, key_name);
    insert.Execute();
    return db.GetLastRowId();
  }

  testing::TempDataFolder data_;
  testing::LogCapture log_;
  MessageQueue status_;
  std::atomic<int> backups_{0};
  std::atomic<int64_t> restored_id_{0};
  JobControl jobs_;
};

TEST_F(JobControlTest, OneBackupAtATimeAndStopWaitsForItsEnd) {
  jobs_.StartBackup();
  jobs_.StartBackup();
  EXPECT_TRUE(jobs_.BackupRunning());
  jobs_.StopBackup();
  EXPECT_FALSE(jobs_.BackupRunning());
  jobs_.StopBackup();
  jobs_.StartBackup();  // the slot is free again
  EXPECT_TRUE(WaitUntil([&] { return backups_ == 2; }));
  jobs_.StopAll();
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Warning: Attempted to start backup while already running",
                              "Warning: Attempted to stop backup while not running"}));
}

TEST_F(JobControlTest, ConcurrentStopsOfOneBackupAllReturnAfterItEnded) {
  jobs_.StartBackup();
  std::vector<std::thread> stoppers;
  for (int i = 0; i < 4; ++i) stoppers.emplace_back([&] { jobs_.StopBackup(); });
  for (auto& stopper : stoppers) stopper.join();
  EXPECT_FALSE(jobs_.BackupRunning());
}

TEST_F(JobControlTest, RestoreWithoutItsKeyStaysPendingAndIsReportedOnce) {
  ASSERT_TRUE(OpenStateDatabase());
  log_.Clear();
  const int64_t id = AddRestoreRequest("absent.key");
  for (int i = 0; i < 5; ++i) jobs_.StartPendingRestore();
  EXPECT_FALSE(jobs_.RestoreRunning());
  EXPECT_EQ(log_.Lines(), (std::vector<std::string>{
                              "Error: Specific encryption set, but no key available for restore"}));

  // Once the key file is there the same request starts.
  const std::string config = data_.root().Under("var/lib/zarn/config");
  testing::WriteFileOrDie(config + "/absent.key", "secret key");
  platform::WriteRegString(GetProductKeyPath(), GetConfigPathValueName(),
                           *platform::ToWindowsPath(config));
  jobs_.StartPendingRestore();
  EXPECT_TRUE(WaitUntil([&] { return restored_id_ == id; }));
  EXPECT_TRUE(jobs_.RestoreRunning());
  jobs_.StopRestore();
  EXPECT_FALSE(jobs_.RestoreRunning());
}

TEST_F(JobControlTest, NoPendingRestoreLeavesTheSlotFree) {
  ASSERT_TRUE(OpenStateDatabase());
  jobs_.StartPendingRestore();
  EXPECT_FALSE(jobs_.RestoreRunning());
  jobs_.StopRestore();
  EXPECT_TRUE(log_.Contains("Attempted to stop restore while not running"));
}

}  // namespace
}  // namespace zarn
