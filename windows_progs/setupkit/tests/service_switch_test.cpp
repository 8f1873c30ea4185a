// Starting, stopping and re-enabling a service through the exports, against the real service
// manager in a temporary root, with a host whose start and stop take the time a test chooses.
#include "setupkit/service_switch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "platform/registry.h"
#include "platform/service_control.h"
#include "setupkit/setupkit.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using platform::ServiceStartType;
using platform::ServiceState;

constexpr char kName[] = "ZarnBackup";

class ServiceSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the service manager starts services as root only";
    const char* build = std::getenv("ZARN_BUILD_DIR");
    if (!build) GTEST_SKIP() << "ZARN_BUILD_DIR is not set";
    host_ = std::string(build) + "/testing/service_double/zarn_test_service";
  }
  void TearDown() override {
    if (platform::QueryServiceState(kName).value_or(ServiceState::kStopped) == ServiceState::kStopped)
      return;
    // A host the test left stopping: end it.
    std::ifstream state(root_.Under("run/zarn/service/ZarnBackup/state"));
    int code = 0;
    pid_t pid = 0;
    if (state >> code >> pid && pid > 1) kill(pid, SIGKILL);
    for (int i = 0; i < 200 && platform::QueryServiceState(kName) != ServiceState::kStopped; ++i)
      usleep(20000);
  }
  void Register(const std::string& arguments, ServiceStartType type = ServiceStartType::kDemand) {
    ASSERT_TRUE(platform::RegisterService(kName, host_ + " " + arguments, type, "Zarn Remote Backup"));
  }
  ServiceState State() { return platform::QueryServiceState(kName).value_or(ServiceState::kStopped); }

  testing::TempRoot root_;
  std::string host_;
};

TEST_F(ServiceSwitchTest, StartAndStopReachTheStateAskedForAndRepeatingIsSuccess) {
  Register("--start-ms 300 --stop-ms 300");
  EXPECT_EQ(ServiceStartStop(kName, 0), 1);  // stopping a stopped service
  EXPECT_EQ(ServiceStartStop(kName, 1), 1);
  EXPECT_EQ(State(), ServiceState::kRunning);
  EXPECT_EQ(ServiceStartStop(kName, 7), 1);  // starting a running service
  EXPECT_EQ(ServiceStartStop(kName, 0), 1);
  EXPECT_EQ(State(), ServiceState::kStopped);
}

TEST_F(ServiceSwitchTest, AStartOrStopUnderWayIsWaitedOutFirst) {
  Register("--start-ms 800 --stop-ms 800");
  // Stop while the service is still starting: it is stopped once it runs.
  auto starting = std::async(std::launch::async, [] { return platform::StartService(kName); });
  for (int i = 0; i < 500 && State() != ServiceState::kStartPending; ++i) usleep(10000);
  ASSERT_EQ(State(), ServiceState::kStartPending);
  EXPECT_EQ(ServiceStartStop(kName, 0), 1);
  EXPECT_EQ(State(), ServiceState::kStopped);
  starting.get();  // running or already stopping when it looked: either way it returned

  // Start while the service is still stopping: it is started again once it has stopped.
  ASSERT_EQ(ServiceStartStop(kName, 1), 1);
  ASSERT_EQ(platform::ControlService(kName, platform::kServiceControlStop), platform::kServiceErrorNone);
  ASSERT_EQ(State(), ServiceState::kStopPending);
  EXPECT_EQ(ServiceStartStop(kName, 1), 1);
  EXPECT_EQ(State(), ServiceState::kRunning);
  EXPECT_EQ(ServiceStartStop(kName, 0), 1);
}

TEST_F(ServiceSwitchTest, AServiceThatDoesNotGetThereInTimeIsAFailure) {
  Register("--start-ms 60000 --stop-ms 60000");
  EXPECT_FALSE(SwitchService(kName, true, 300));
  EXPECT_EQ(State(), ServiceState::kStartPending);
  TearDown();
  Register("--stop-ms 60000");
  ASSERT_TRUE(SwitchService(kName, true, 10000));
  EXPECT_FALSE(SwitchService(kName, false, 300));
  EXPECT_EQ(State(), ServiceState::kStopPending);
}

TEST_F(ServiceSwitchTest, ServicesThatCannotRunAreFailures) {
  EXPECT_EQ(ServiceStartStop(kName, 1), 0);  // not registered
  EXPECT_EQ(ServiceStartStop(kName, 0), 0);
  EXPECT_EQ(ServiceStartStop(nullptr, 1), 0);
  Register("", ServiceStartType::kDisabled);
  EXPECT_EQ(ServiceStartStop(kName, 1), 0);
  ASSERT_TRUE(platform::RegisterService(kName, root_.Under("missing"), ServiceStartType::kAuto, "x"));
  EXPECT_EQ(ServiceStartStop(kName, 1), 0);
  EXPECT_EQ(State(), ServiceState::kStopped);
}

TEST_F(ServiceSwitchTest, DisabledServicesAreMadeToStartOnDemand) {
  // Not registered: counts as disabled, and cannot be changed.
  EXPECT_EQ(IsServiceDisabled(kName), 1);
  EXPECT_EQ(IsServiceDisabled(nullptr), 1);
  EXPECT_EQ(DemandStartDisabledService(kName), 0);

  struct Case {
    ServiceStartType before;
    int disabled;
    ServiceStartType after;
  };
  for (const Case& c : {Case{ServiceStartType::kDisabled, 1, ServiceStartType::kDemand},
                        Case{ServiceStartType::kDemand, 0, ServiceStartType::kDemand},
                        Case{ServiceStartType::kAuto, 0, ServiceStartType::kAuto}}) {
    Register("--start-ms 0", c.before);
    EXPECT_EQ(IsServiceDisabled(kName), c.disabled);
    EXPECT_EQ(DemandStartDisabledService(kName), 1);
    EXPECT_EQ(platform::QueryServiceStartType(kName), c.after);
    EXPECT_EQ(IsServiceDisabled(kName), 0);
    // Only the start type changes.
    const std::string key = platform::ServiceRegistryKey(kName);
    EXPECT_EQ(platform::ReadRegString(key, "ImagePath"), host_ + " --start-ms 0");
    EXPECT_EQ(platform::ReadRegString(key, "DisplayName"), "Zarn Remote Backup");
    EXPECT_EQ(platform::ReadRegDword(key, "Type"), 0x30u);
  }
  // A re-enabled service starts.
  EXPECT_EQ(ServiceStartStop(kName, 1), 1);
  EXPECT_EQ(ServiceStartStop(kName, 0), 1);
}

}  // namespace
}  // namespace zarn
