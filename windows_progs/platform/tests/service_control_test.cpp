/*
 * Tests the service manager, which is built on a registry and on an init-system interface.
 * Registration writes the service's key into an in-memory registry that each fixture installs for
 * its own lifetime. Start and stop requests return the manager's error codes. A dispatcher, run on
 * a host thread, serves control requests through a registered handler until the service reports
 * itself stopped. A host is accepted only when ZARN_SERVICE_NAME names the service, so tests set
 * that variable before they dispatch. A second fixture adds a fake init system for services whose
 * registration names a systemd unit.
 */
#include "platform/service_control.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/registry.h"
#include "platform/service_units.h"
#include "support/child_within.h"
#include "support/temp_root.h"

namespace zarn::platform {
namespace {

constexpr char kServiceName[] = "ZarnTest";

class ServiceControlTest : public ::testing::Test {
 protected:
  testing::TempRoot root_;
  MemoryRegistry registry_;
  // Declared after registry_, so it is built after the registry and torn down before it.
  ScopedRegistryOverride use_registry_{registry_};
};

TEST_F(ServiceControlTest, RegistrationAndStartType) {
  EXPECT_EQ(QueryServiceState(kServiceName), std::nullopt);
  EXPECT_EQ(QueryServiceStartType(kServiceName), std::nullopt);
  // Changing the start type of an unregistered service reports that it does not exist; no key is
  // created.
  EXPECT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kAuto), kServiceErrorDoesNotExist);
  // Names that hold a path separator, or that are "..", are refused.
  EXPECT_FALSE(RegisterService("a/b", "/bin/true", ServiceStartType::kDemand, "x"));
  EXPECT_FALSE(RegisterService("..", "/bin/true", ServiceStartType::kDemand, "x"));

  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kDemand, "Test"));
  // Registration stores the command line as ImagePath in the service's key.
  EXPECT_EQ(ReadRegString(ServiceRegistryKey(kServiceName), "ImagePath"), "/bin/true");
  EXPECT_EQ(QueryServiceStartType(kServiceName), ServiceStartType::kDemand);
  // A registered service that was never started reads as stopped.
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kStopped);
  EXPECT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kDisabled), kServiceErrorNone);
  EXPECT_EQ(QueryServiceStartType(kServiceName), ServiceStartType::kDisabled);
}

TEST_F(ServiceControlTest, ManagerErrors) {
  EXPECT_EQ(StartService(kServiceName), kServiceErrorDoesNotExist);
  EXPECT_EQ(StopService(kServiceName), kServiceErrorDoesNotExist);

  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kDisabled, "Test"));
  // A disabled service refuses to start, and stopping a service that is not running reports
  // not-active.
  EXPECT_EQ(StartService(kServiceName), kServiceErrorDisabled);
  EXPECT_EQ(StopService(kServiceName), kServiceErrorNotActive);

  // A host that ends without running the dispatcher, or cannot be run at all.
  ASSERT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kDemand), kServiceErrorNone);
  // /bin/true exits without running the dispatcher, so the start reports an aborted process; a
  // program path that does not exist gives the same code. Registering an existing name again
  // succeeds.
  EXPECT_EQ(StartService(kServiceName), kServiceErrorProcessAborted);
  ASSERT_TRUE(RegisterService(kServiceName, root_.Under("missing"), ServiceStartType::kAuto, "Test"));
  EXPECT_EQ(StartService(kServiceName), kServiceErrorProcessAborted);
  // After a failed start the state is back at stopped.
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kStopped);
}

TEST_F(ServiceControlTest, DispatcherRefusesAProcessTheManagerDidNotStart) {
  // With the variable unset, and then with it naming another service, the dispatcher refuses and
  // never calls the service's main; with no dispatcher connected, status reports fail too.
  unsetenv("ZARN_SERVICE_NAME");
  bool ran = false;
  EXPECT_EQ(RunServiceDispatcher(kServiceName, [&](int, char**) { ran = true; }),
            kServiceErrorNotConnected);
  setenv("ZARN_SERVICE_NAME", "Other", 1);
  EXPECT_EQ(RunServiceDispatcher(kServiceName, [&](int, char**) { ran = true; }),
            kServiceErrorNotConnected);
  unsetenv("ZARN_SERVICE_NAME");
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ReportServiceStatus(ServiceStatus{}));
}

TEST_F(ServiceControlTest, DispatcherServesControlsUntilTheServiceStops) {
  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kDemand, "Test"));
  // The host thread stands in for the process the manager would start, and the variable marks it
  // as started for this service.
  setenv("ZARN_SERVICE_NAME", kServiceName, 1);
  std::vector<uint32_t> controls;
  int result = -1;
  std::thread host([&] {
    // The main receives only the service name as argv. It registers its handler before it reports
    // running with stop accepted, so the stop control has a handler to reach. The dispatcher
    // returns only after that handler reports stopped.
    result = RunServiceDispatcher(kServiceName, [&](int argc, char** argv) {
      ASSERT_EQ(argc, 1);
      EXPECT_STREQ(argv[0], kServiceName);
      ASSERT_TRUE(RegisterServiceControlHandler(kServiceName, [&](uint32_t control) {
        controls.push_back(control);
        if (control == kServiceControlStop) {
          ReportServiceStatus({0x30, ServiceState::kStopped, 0, 0, 0, 0, 0});
        }
      }));
      ReportServiceStatus({0x30, ServiceState::kRunning, kServiceAcceptStop, 0, 0, 0, 0});
    });
  });
  // Polls up to 2000 times at 5 ms each, about ten seconds, for the running report.
  for (int i = 0; i < 2000 && QueryServiceState(kServiceName) != ServiceState::kRunning; ++i) {
    usleep(5000);
  }
  ASSERT_EQ(QueryServiceState(kServiceName), ServiceState::kRunning);
  EXPECT_EQ(StartService(kServiceName), kServiceErrorAlreadyRunning);
  // The interrogate control reaches the handler and is recorded ahead of stop, in the order sent.
  EXPECT_EQ(ControlService(kServiceName, kServiceControlInterrogate), kServiceErrorNone);
  EXPECT_EQ(StopService(kServiceName), kServiceErrorNone);
  host.join();
  EXPECT_EQ(result, kServiceErrorNone);
  EXPECT_EQ(controls, (std::vector<uint32_t>{kServiceControlInterrogate, kServiceControlStop}));
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kStopped);
  // Once stopped, a second stop reports not-active.
  EXPECT_EQ(StopService(kServiceName), kServiceErrorNotActive);
}

// Whoever may open the host's lock file may take its lock and keep it. The file is root's alone,
// and one an earlier version left open to everyone is replaced, so a lock held on it keeps no host
// from starting; other users still see the host run.
TEST_F(ServiceControlTest, ALockHeldOnAnOpenLockFileKeepsNoHostFromStarting) {
  // Becoming another user and changing file owners both need root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to be another user";
  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kDemand, "Test"));
  const std::string lock = ServiceRuntimeFolder(kServiceName) + "/lock";
  // Sets up a lock file that everyone may read, and takes an exclusive flock on it through this
  // process's own descriptor. flock belongs to the open file description, so any other open of
  // this same file could not lock it; the host must start anyway.
  testing::WriteFileOrDie(lock, "");
  ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
  const int held = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);

  setenv("ZARN_SERVICE_NAME", kServiceName, 1);
  int result = -1;
  std::thread host([&] {
    result = RunServiceDispatcher(kServiceName, [&](int, char**) {
      RegisterServiceControlHandler(kServiceName, [&](uint32_t control) {
        if (control == kServiceControlStop) ReportServiceStatus({0x30, ServiceState::kStopped, 0, 0, 0, 0, 0});
      });
      ReportServiceStatus({0x30, ServiceState::kRunning, kServiceAcceptStop, 0, 0, 0, 0});
    });
  });
  for (int i = 0; i < 2000 && QueryServiceState(kServiceName) != ServiceState::kRunning; ++i) usleep(5000);
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kRunning);
  struct stat st {};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  // The host leaves the lock file with mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Another user (nobody) cannot open the lock file, and still sees the host run.
  ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
  EXPECT_EQ(testing::RunInChildWithin(10000, [] {
              // Supplementary groups and the gid are dropped while still root, before the uid. The
              // child must fail to open the lock file yet still read the service as running.
              return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0 &&
                     open((ServiceRuntimeFolder(kServiceName) + "/lock").c_str(), O_RDONLY) < 0 &&
                     QueryServiceState(kServiceName) == ServiceState::kRunning;
            }),
            testing::ChildOutcome::kTrue);
  EXPECT_EQ(StopService(kServiceName), kServiceErrorNone);
  host.join();
  close(held);
  EXPECT_EQ(result, kServiceErrorNone);
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kStopped);
}

// ---- Services whose registration names a systemd unit ----

// The init system as the manager sees it: it records what it is asked and runs the unit's
// program as systemd would (ZARN_SERVICE_NAME from the unit's environment).
class FakeUnits : public ServiceUnits {
 public:
  // Start records each request, fails after recording when accept_start is false, and otherwise
  // forks and runs program. at_boot records every boot request in order. child holds the forked
  // pid, and -1 when there is none.
  bool running = true;
  bool accept_start = true;
  std::string program;
  std::vector<std::string> started;
  std::vector<std::pair<std::string, bool>> at_boot;
  pid_t child = -1;

  bool Running() override { return running; }
  bool Start(const std::string& unit) override {
    started.push_back(unit);
    if (!accept_start) return false;
    // The unit's process sees the same system root.
    std::string name = std::string("ZARN_SERVICE_NAME=") + kServiceName;
    std::string root = std::string("ZARN_ROOT=") + std::getenv("ZARN_ROOT");
    char* argv[] = {program.data(), nullptr};
    // The environment holds only these two entries, because execve replaces the whole environment.
    char* envp[] = {name.data(), root.data(), nullptr};
    child = fork();
    if (child == 0) {
      execve(argv[0], argv, envp);
      // Exit 127 when exec fails, so the forked copy never goes on to run test code.
      _exit(127);
    }
    return child > 0;
  }
  bool IsActive(const std::string&) override {
    // waitpid with WNOHANG returns 0 only while the child is still running; a child that has ended
    // is reaped here and reads as inactive.
    return child > 0 && waitpid(child, nullptr, WNOHANG) == 0;
  }
  bool SetStartAtBoot(const std::string& unit, bool start) override {
    at_boot.emplace_back(unit, start);
    return true;
  }
  ~FakeUnits() override {
    // A host the test left running must not outlive it.
    if (child > 0 && waitpid(child, nullptr, WNOHANG) == 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
};

class ServiceUnitTest : public ServiceControlTest {
 protected:
  FakeUnits units_;
  // Declared after units_, so the override ends before the fake is destroyed.
  ScopedServiceUnitsOverride use_units_{units_};
};

TEST_F(ServiceUnitTest, TheUnitStartsAtBootExactlyWhenTheServiceStartsAutomatically) {
  using Boot = std::vector<std::pair<std::string, bool>>;
  const std::string unit = "zarnbackup.service";
  // Registration stores the unit name, and because the start type is automatic it asks the init
  // system to start the unit at boot.
  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kAuto, "Test", unit));
  EXPECT_EQ(ReadRegString(ServiceRegistryKey(kServiceName), kServiceUnitValue), unit);
  EXPECT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kDemand), kServiceErrorNone);
  EXPECT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kDisabled), kServiceErrorNone);
  EXPECT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kAuto), kServiceErrorNone);
  EXPECT_EQ(DeleteService(kServiceName), kServiceErrorNone);
  // Traced: registering as automatic gives true, demand gives false, disabled gives false,
  // automatic again gives true, and delete gives false.
  EXPECT_EQ(units_.at_boot,
            (Boot{{unit, true}, {unit, false}, {unit, false}, {unit, true}, {unit, false}}));
  EXPECT_EQ(QueryServiceState(kServiceName), std::nullopt);
  EXPECT_EQ(DeleteService(kServiceName), kServiceErrorDoesNotExist);

  // Without a unit nothing reaches the init system, and a unit named before is forgotten.
  units_.at_boot.clear();
  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kAuto, "Test", unit));
  // Registering again without a unit drops the stored unit name, so the later change and delete
  // send nothing and only the first request remains.
  ASSERT_TRUE(RegisterService(kServiceName, "/bin/true", ServiceStartType::kAuto, "Test"));
  EXPECT_EQ(ReadRegString(ServiceRegistryKey(kServiceName), kServiceUnitValue), std::nullopt);
  EXPECT_EQ(ChangeServiceStartType(kServiceName, ServiceStartType::kDemand), kServiceErrorNone);
  EXPECT_EQ(DeleteService(kServiceName), kServiceErrorNone);
  EXPECT_EQ(units_.at_boot, (Boot{{unit, true}}));
}

TEST_F(ServiceUnitTest, WhileTheInitSystemRunsItStartsTheHost) {
  if (geteuid() != 0) GTEST_SKIP() << "services are started by root only";
  const char* build = std::getenv("ZARN_BUILD_DIR");
  if (!build) GTEST_SKIP() << "ZARN_BUILD_DIR is not set";
  // The registered command line is not what runs: the unit's program is.
  ASSERT_TRUE(RegisterService(kServiceName, "/bin/false", ServiceStartType::kDemand, "Test", "z.service"));
  units_.program = std::string(build) + "/testing/service_double/zarn_test_service";
  EXPECT_EQ(StartService(kServiceName), kServiceErrorNone);
  EXPECT_EQ(units_.started, std::vector<std::string>{"z.service"});
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kRunning);
  EXPECT_EQ(StartService(kServiceName), kServiceErrorAlreadyRunning);
  EXPECT_EQ(StopService(kServiceName), kServiceErrorNone);
  // Reaps the host after the stop and clears child, so that IsActive and the destructor leave it
  // alone.
  waitpid(units_.child, nullptr, 0);
  units_.child = -1;

  // The unit's program ends without running the service; the init system refuses the start.
  units_.program = "/bin/true";
  // A unit program that exits without running the dispatcher reports an aborted process, and a
  // start the init system refuses reports a dependency failure.
  EXPECT_EQ(StartService(kServiceName), kServiceErrorProcessAborted);
  units_.accept_start = false;
  EXPECT_EQ(StartService(kServiceName), kServiceErrorServiceDependencyFail);
  EXPECT_EQ(QueryServiceState(kServiceName), ServiceState::kStopped);
}

}  // namespace
}  // namespace zarn::platform
