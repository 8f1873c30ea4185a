#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr char kName[] = "ZarnTest";

class ServiceControlTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
  MemoryRegistry registry_;
  ScopedRegistryOverride use_registry_{registry_};
};

TEST_F(ServiceControlTest, RegistrationAndStartType) {
  EXPECT_EQ(QueryServiceState(kName), std::nullopt);
  EXPECT_EQ(QueryServiceStartType(kName), std::nullopt);
  EXPECT_EQ(ChangeServiceStartType(kName, ServiceStartType::kAuto), kServiceErrorDoesNotExist);
  EXPECT_FALSE(RegisterService("a/b", "/bin/true", ServiceStartType::kDemand, "x"));
  EXPECT_FALSE(RegisterService("..", "/bin/true", ServiceStartType::kDemand, "x"));

  ASSERT_TRUE(RegisterService(kName, "/bin/true", ServiceStartType::kDemand, "Test"));
  EXPECT_EQ(ReadRegString(ServiceRegistryKey(kName), "ImagePath"), "/bin/true");
  EXPECT_EQ(QueryServiceStartType(kName), ServiceStartType::kDemand);
  EXPECT_EQ(QueryServiceState(kName), ServiceState::kStopped);
  EXPECT_EQ(ChangeServiceStartType(kName, ServiceStartType::kDisabled), kServiceErrorNone);
  EXPECT_EQ(QueryServiceStartType(kName), ServiceStartType::kDisabled);
}

TEST_F(ServiceControlTest, ManagerErrors) {
  EXPECT_EQ(StartService(kName), kServiceErrorDoesNotExist);
  EXPECT_EQ(StopService(kName), kServiceErrorDoesNotExist);

  ASSERT_TRUE(RegisterService(kName, "/bin/true", ServiceStartType::kDisabled, "Test"));
  EXPECT_EQ(StartService(kName), kServiceErrorDisabled);
  EXPECT_EQ(StopService(kName), kServiceErrorNotActive);

  // A host that ends without running the dispatcher, or cannot be run at all.
  ASSERT_EQ(ChangeServiceStartType(kName, ServiceStartType::kDemand), kServiceErrorNone);
  EXPECT_EQ(StartService(kName), kServiceErrorProcessAborted);
  ASSERT_TRUE(RegisterService(kName, root_.Under("missing"), ServiceStartType::kAuto, "Test"));
  EXPECT_EQ(StartService(kName), kServiceErrorProcessAborted);
  EXPECT_EQ(QueryServiceState(kName), ServiceState::kStopped);
}

TEST_F(ServiceControlTest, DispatcherRefusesAProcessTheManagerDidNotStart) {
  unsetenv("ZARN_SERVICE_NAME");
  bool ran = false;
  EXPECT_EQ(RunServiceDispatcher(kName, [&](int, char**) { ran = true; }),
            kServiceErrorNotConnected);
  setenv("ZARN_SERVICE_NAME", "Other", 1);
  EXPECT_EQ(RunServiceDispatcher(kName, [&](int, char**) { ran = true; }),
            kServiceErrorNotConnected);
  unsetenv("ZARN_SERVICE_NAME");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ReportServiceStatus(ServiceStatus{}));
}

TEST_F(ServiceControlTest, DispatcherServesControlsUntilTheServiceStops) {
  ASSERT_TRUE(RegisterService(kName, "/bin/true", ServiceStartType::kDemand, "Test"));
  setenv("ZARN_SERVICE_NAME", kName, 1);
  std::vector<uint32_t> controls;
  int result = -1;
  std::thread host([&] {
    result = RunServiceDispatcher(kName, [&](int argc, char** argv) {
      ASSERT_EQ(argc, 1);
      EXPECT_STREQ(argv[0], kName);
      ASSERT_TRUE(RegisterServiceControlHandler(kName, [&](uint32_t control) {
        controls.push_back(control);
        if (control == kServiceControlStop) {
          ReportServiceStatus({0x30, ServiceState::kStopped, 0, 0, 0, 0, 0});
        }
      }));
      ReportServiceStatus({0x30, ServiceState::kRunning, kServiceAcceptStop, 0, 0, 0, 0});
    });
  });
  for (int i = 0; i < 2000 && QueryServiceState(kName) != ServiceState::kRunning; ++i) {
    usleep(5000);
  }
  ASSERT_EQ(QueryServiceState(kName), ServiceState::kRunning);
  EXPECT_EQ(StartService(kName), kServiceErrorAlreadyRunning);
  EXPECT_EQ(ControlService(kName, kServiceControlInterrogate), kServiceErrorNone);
  EXPECT_EQ(StopService(kName), kServiceErrorNone);
  host.join();
  EXPECT_EQ(result, kServiceErrorNone);
  EXPECT_EQ(controls, (std::vector<uint32_t>{kServiceControlInterrogate, kServiceControlStop}));
  EXPECT_EQ(QueryServiceState(kName), ServiceState::kStopped);
  EXPECT_EQ(StopService(kName), kServiceErrorNotActive);
}

}  // namespace
}  // namespace zarn::platform
