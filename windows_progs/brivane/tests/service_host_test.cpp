// The service as the service manager runs it: the dispatcher, ServiceMain and the control
// handler in this process, and the real zarnsvc host started detached.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "brivane/job_control.h"
#include "brivane/service_entry.h"
#include "core/install_paths.h"
#include "engine_test_util.h"
#include "platform/registry.h"
#include "platform/service_control.h"
#include "platform/windows_path.h"
#include "support/log_capture.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using platform::ServiceState;
using testing::WaitUntil;

// The service is registered with /bin/true as its program because the dispatcher runs inside this
// test process. Its name is also exported through ZARN_SERVICE_NAME.
class InProcessServiceTest : public ::testing::Test {
 protected:
  InProcessServiceTest() {
    platform::RegisterService(kServiceName, "/bin/true", platform::ServiceStartType::kDemand,
                              "Zarn Remote Backup");
    setenv("ZARN_SERVICE_NAME", kServiceName, 1);
  }
  ~InProcessServiceTest() override {
    unsetenv("ZARN_SERVICE_NAME");
    // Default engine components are restored so that one test's overrides do not leak into the
    // next test.
    SetEngineComponents(DefaultEngineComponents());
  }
  // Replaces the log file, the state database and pipe-client admission with stubs that report
  // success.
  EngineComponents QuietComponents() {
    EngineComponents c = DefaultEngineComponents();
    c.open_log_file = [](int) { return true; };
    c.open_state_database = [] { return true; };
    c.admit_pipe_client = [](platform::PipeConnection&) { return true; };
    return c;
  }

  testing::TempRoot root_;
  platform::MemoryRegistry registry_;
  // This member must be declared after registry_, because members are constructed in declaration
  // order and the override takes registry_ by reference.
  platform::ScopedRegistryOverride use_registry_{registry_};
  testing::LogCapture log_;
};

// The state database is the failure point here. The stub records the state seen during start-up,
// which should be start-pending. The dispatcher still returns 0, and the service ends stopped
// without ever reaching running.
TEST_F(InProcessServiceTest, FailedStartUpIsReportedStoppedNeverRunning) {
  EngineComponents c = QuietComponents();
  std::optional<ServiceState> state_during_start;
  c.open_state_database = [&] {
    state_during_start = platform::QueryServiceState(kServiceName);
    return false;
  };
  SetEngineComponents(c);
  EXPECT_EQ(platform::RunServiceDispatcher(kServiceName, ServiceMain), 0);
  EXPECT_EQ(state_during_start, ServiceState::kStartPending);
  EXPECT_EQ(platform::QueryServiceState(kServiceName), ServiceState::kStopped);
  EXPECT_TRUE(log_.Contains("Failed to prepare the state database"));
}

// The scheduler starts a backup and idles. The backup raises one flag on entry and another once
// IdleUntilStopped returns.
TEST_F(InProcessServiceTest, StopControlEndsTheRunningBackupAndEveryThread) {
  EngineComponents c = QuietComponents();
  std::atomic<bool> backup_started{false};
  std::atomic<bool> backup_ended{false};
  c.scheduler = [](JobControl& jobs) {
    jobs.StartBackup();
    IdleUntilStopped();
  };
  c.run_backup = [&](MessageQueue&) {
    backup_started = true;
    IdleUntilStopped();
    backup_ended = true;
  };
  SetEngineComponents(c);
  int result = -1;
  // The dispatcher blocks until the service stops, so it runs on its own thread. Its result is
  // read only after the join.
  std::thread host([&] { result = platform::RunServiceDispatcher(kServiceName, ServiceMain); });
  ASSERT_TRUE(WaitUntil([] {
    return platform::QueryServiceState(kServiceName) == ServiceState::kRunning;
  }));
  ASSERT_TRUE(WaitUntil([&] { return backup_started.load(); }));
  EXPECT_EQ(platform::StopService(kServiceName), platform::kServiceErrorNone);
  // This is checked with no wait, so it holds only if StopService returns after the backup has
  // finished.
  EXPECT_TRUE(backup_ended);
  host.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(platform::QueryServiceState(kServiceName), ServiceState::kStopped);
  // After the stop, the command pipe is no longer served.
  EXPECT_EQ(platform::OpenPipe(kCommandPipeName), nullptr);
}

// The real host binary, as installed: file registry and data folder in a temporary root.
class ServiceHostTest : public ::testing::Test {
 protected:
  // The test is skipped without a build directory. The data folder is written into the registry in
  // Windows path form, and that is where the host's log is read from later.
  void SetUp() override {
    const char* build = std::getenv("ZARN_BUILD_DIR");
    if (!build) GTEST_SKIP() << "ZARN_BUILD_DIR is not set";
    host = std::string(build) + "/windows_progs/brivane/zarnsvc";
    ASSERT_TRUE(std::filesystem::exists(host)) << host;
    data = root.Under("var/lib/zarn/data");
    std::filesystem::create_directories(data);
    ASSERT_TRUE(platform::WriteRegString(GetProductKeyPath(), GetDataPathValueName(),
                                         *platform::ToWindowsPath(data)));
  }

  testing::TempRoot root;
  std::string host;
  std::string data;
};

TEST_F(ServiceHostTest, StartQueryAndStopTheRealHost) {
  ASSERT_TRUE(platform::RegisterService(kServiceName, host, platform::ServiceStartType::kAuto,
                                        "Zarn Remote Backup"));

  ASSERT_EQ(platform::StartService(kServiceName), platform::kServiceErrorNone);
  EXPECT_EQ(platform::QueryServiceState(kServiceName), ServiceState::kRunning);
  // A second start reports that the service is already running.
  EXPECT_EQ(platform::StartService(kServiceName), platform::kServiceErrorAlreadyRunning);
  auto status = testing::OpenPipeWhenServed(kStatusPipeName);
  ASSERT_TRUE(status);
  std::unique_ptr<PipeMessageBase> snapshot;
  // The first message on the status pipe should be a state snapshot.
  ASSERT_TRUE(ReadPipeMessage(status.get(), &snapshot, {}));
  EXPECT_EQ(snapshot->Kind(), PipeMessageKind::kState);

  const std::string state =
      testing::ReadFileOrDie(platform::ServiceRuntimeFolder(kServiceName) + "/state");
  // The process id is the number after the first space of the runtime state file. atol stops at
  // the first non-digit.
  const std::string host_proc = "/proc/" + std::to_string(std::atol(state.c_str() + state.find(' ')));
  ASSERT_TRUE(std::filesystem::exists(host_proc + "/stat")) << state;
  EXPECT_EQ(platform::StopService(kServiceName), platform::kServiceErrorNone);
  // Stopped means the host's process has ended, not only released the service.
  if (std::filesystem::exists(host_proc + "/stat")) {
    const std::string stat = testing::ReadFileOrDie(host_proc + "/stat");
    // In /proc stat the state letter comes two characters after the last ')'. rfind is used
    // because the command name inside the parentheses may itself contain ')'. "Z" means the
    // process has exited but has not been reaped.
    EXPECT_EQ(stat.substr(stat.rfind(')') + 2, 1), "Z") << stat;
  }
  EXPECT_EQ(platform::QueryServiceState(kServiceName), ServiceState::kStopped);
  // The status pipe is gone once the service has stopped.
  EXPECT_EQ(platform::OpenPipe(kStatusPipeName), nullptr);
  // The engine wrote its log into the installation's data folder.
  const std::string log = testing::ReadFileOrDie(data + "/zarn.log");
  EXPECT_EQ(log.find("Failed to prepare the state database"), std::string::npos) << log;
}

// The real host is run with "/f" in a child process.
TEST_F(ServiceHostTest, ForegroundEngineStopsOnTerminationSignal) {
  const pid_t child = fork();
  if (child == 0) {
    execl(host.c_str(), host.c_str(), "/f", static_cast<char*>(nullptr));
    // If exec fails, _exit(127) ends the child without running the test process's exit handlers or
    // flushing its copied stdio buffers.
    _exit(127);
  }
  ASSERT_GT(child, 0);
  // The test waits until the command pipe is served, so the signal arrives after the engine is up.
  EXPECT_TRUE(testing::OpenPipeWhenServed(kCommandPipeName));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // SIGTERM must lead to a normal exit with status 0, and the command pipe must be gone
  // afterwards.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(platform::OpenPipe(kCommandPipeName), nullptr);
}

}  // namespace
}  // namespace zarn
