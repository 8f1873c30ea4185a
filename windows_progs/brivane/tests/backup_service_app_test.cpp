/*
 * Tests BackupServiceApp start-up and shutdown by giving it EngineComponents whose callbacks
 * record each step into a shared list. A failed log or database open must make OnInit fail with no
 * status queue, no command pipe and no backup run. A good start must run the steps in a fixed
 * order and serve the status, command and login pipes. StopWorkers must then end the updater,
 * scheduler and backup callbacks. The recorder's app pointer lets the clean-up step tell whether
 * jobs already exist.
 */
#include "brivane/backup_service_app.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "engine_test_util.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using testing::WaitUntil;

// Components that record what the application does with them.
class RecordingComponents {
 public:
  EngineComponents Make() {
    EngineComponents c;
    // Returns log_opens: while it is false, the first test expects exactly kLogFileAttempts "log
    // 3" steps; when it is true, it expects one.
    c.open_log_file = [this](int threshold) {
      Record("log " + std::to_string(threshold));
      return log_opens;
    };
    c.init_network = [this] {
      Record("network");
      return true;
    };
    c.open_state_database = [this] {
      Record("state database");
      return database_opens;
    };
    c.enumerate_mount_points = [this] { Record("mount points"); };
    // A job that starts with the workers must find the clean-up done.
    c.clean_prepared_files = [this] {
      // A different label is recorded if jobs or the updater already exist, so the ordering test
      // fails when workers start before clean-up.
      const bool jobs_can_start = app != nullptr && app->jobs() != nullptr;
      Record(jobs_can_start || updater_started ? "clean prepared files after workers started"
                                               : "clean prepared files");
    };
    c.filter_log_updater = [this] {
      updater_started = true;
      IdleUntilStopped();
      updater_ended = true;
    };
    // The scheduler starts a backup at once, so backup_started turning true shows that both the
    // scheduler and backup callbacks ran.
    c.scheduler = [this](JobControl& jobs) {
      jobs.StartBackup();
      IdleUntilStopped();
      scheduler_ended = true;
    };
    c.run_backup = [this](MessageQueue&) {
      backup_started = true;
      IdleUntilStopped();
      backup_ended = true;
    };
    c.admit_pipe_client = [](platform::PipeConnection&) { return true; };
    return c;
  }
  // Callbacks can run on worker threads, so appends go through the lock.
  void Record(const std::string& step) {
    std::lock_guard<std::mutex> guard(lock);
    steps.push_back(step);
  }

  // Set only by the ordering test; while it is null, the clean-up label depends on updater_started
  // alone.
  BackupServiceApp* app = nullptr;
  bool log_opens = true;
  bool database_opens = true;
  std::mutex lock;
  std::vector<std::string> steps;
  std::atomic<bool> updater_started{false};
  std::atomic<bool> updater_ended{false};
  std::atomic<bool> scheduler_ended{false};
  std::atomic<bool> backup_started{false};
  std::atomic<bool> backup_ended{false};
};

TEST(BackupServiceAppTest, FailedStartUpLeavesNothingRunning) {
  struct Case {
    bool log_opens;
    bool database_opens;
    std::vector<std::string> last_steps;
    std::vector<std::string> log;
  };
  // In the first case the log never opens, so no later step runs. In the second, the database
  // fails after the network starts and one error line is logged.
  const Case cases[] = {
      {false, true, {"log 3"}, {}},
      {true, false, {"network", "state database"}, {"Error: Failed to prepare the state database"}},
  };
  for (const Case& c : cases) {
    testing::TempRoot root;
    testing::LogCapture log;
    RecordingComponents recorder;
    recorder.log_opens = c.log_opens;
    recorder.database_opens = c.database_opens;
    {
      BackupServiceApp app(recorder.Make());
      EXPECT_FALSE(app.OnInit());
      EXPECT_EQ(app.status_queue(), nullptr);
      EXPECT_EQ(platform::OpenPipe(kCommandPipeName), nullptr);
    }
    const size_t log_attempts = static_cast<size_t>(
        std::count(recorder.steps.begin(), recorder.steps.end(), std::string("log 3")));
    EXPECT_EQ(log_attempts, c.log_opens ? 1u : static_cast<size_t>(kLogFileAttempts));
    ASSERT_GE(recorder.steps.size(), c.last_steps.size());
    EXPECT_EQ(std::vector<std::string>(recorder.steps.end() - c.last_steps.size(),
                                       recorder.steps.end()),
              c.last_steps);
    EXPECT_EQ(log.Lines(), c.log);
    EXPECT_FALSE(recorder.backup_started);
  }
}

TEST(BackupServiceAppTest, StartsInOrderAndStopJoinsEveryThread) {
  testing::TempRoot root;
  RecordingComponents recorder;
  BackupServiceApp app(recorder.Make());
  recorder.app = &app;
  ASSERT_TRUE(app.OnInit());
  EXPECT_EQ(recorder.steps, (std::vector<std::string>{"log 3", "network", "state database",
                                                      "mount points", "clean prepared files"}));
  ASSERT_NE(app.status_queue(), nullptr);
  EXPECT_EQ(EngineStatusQueue(), app.status_queue());
  // Waiting for the backup first ensures the scheduler and backup callbacks are running before the
  // pipes are probed.
  ASSERT_TRUE(WaitUntil([&] { return recorder.backup_started.load(); }));
  auto status = testing::OpenPipeWhenServed(kStatusPipeName);
  EXPECT_TRUE(status);
  EXPECT_TRUE(testing::OpenPipeWhenServed(kCommandPipeName));
  EXPECT_TRUE(testing::OpenPipeWhenServed(kLoginPipeName));

  // Once StopWorkers returns, each idling callback must have ended and the pipes must refuse
  // connections.
  app.StopWorkers();
  EXPECT_TRUE(recorder.updater_ended);
  EXPECT_TRUE(recorder.scheduler_ended);
  EXPECT_TRUE(recorder.backup_ended);
  EXPECT_EQ(platform::OpenPipe(kCommandPipeName), nullptr);
  EXPECT_EQ(platform::OpenPipe(kStatusPipeName), nullptr);
  // MainLoop and a repeated StopWorkers are both called after everything has already stopped.
  app.MainLoop();  // returns at once after the stop
  app.StopWorkers();
}

}  // namespace
}  // namespace zarn
