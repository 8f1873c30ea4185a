// The maintainer scripts' tool: each command reaches its function, and the exit status says
// what the function gave.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "platform/service_control.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

// Runs the built zarnsetup binary as a child process and checks the exit status it returns for
// each argument string.
class ZarnsetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("ZARN_BUILD_DIR");
    // The binary is found under the build directory named by ZARN_BUILD_DIR; without that
    // variable, every test here is skipped.
    if (!build) GTEST_SKIP() << "ZARN_BUILD_DIR is not set";
    tool_ = std::string(build) + "/windows_progs/setupkit/zarnsetup";
  }
  int Run(const std::string& arguments) {
    // The command runs through the shell, so quoted words such as 'Zarn Remote Backup' arrive as
    // one argument. Stderr is discarded so usage text stays out of the test log.
    const int status = std::system((tool_ + " " + arguments + " 2>/dev/null").c_str());
    // A child stopped by a signal gives -1, which matches no expected status.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  testing::TempRoot root_;
  std::string tool_;
};

TEST_F(ZarnsetupTest, ExitStatusFollowsTheFunctionsResult) {
  // A disabled service named ZarnBackup gives the service cases something to act on.
  ASSERT_TRUE(platform::RegisterService("ZarnBackup", "/bin/true",
                                        platform::ServiceStartType::kDisabled, "x"));
  struct Case {
    const char* arguments;
    int status;
  };
  // The cases run in order against that one service: is-service-disabled ZarnBackup expects 0
  // before demand-start-disabled-service has run and 1 after it. Wrong argument counts and unknown
  // commands expect 2.
  for (const Case& c : {Case{"is-service-disabled ZarnBackup", 0},
                        Case{"is-service-disabled NoSuchService", 0},
                        Case{"demand-start-disabled-service NoSuchService", 1},
                        Case{"demand-start-disabled-service ZarnBackup", 0},
                        Case{"is-service-disabled ZarnBackup", 1},
                        Case{"stop-service ZarnBackup", 0},
                        Case{"is-workstation", 1},
                        Case{"post-close-command-message 'Zarn Remote Backup' ZarnStatusFrame", 1},
                        Case{"delete-dir-on-reboot 'D:\\x'", 1},
                        Case{"", 2},
                        Case{"start-service", 2},
                        Case{"is-workstation extra", 2},
                        Case{"no-such-command x", 2}}) {
    EXPECT_EQ(Run(c.arguments), c.status) << c.arguments;
  }
}

}  // namespace
}  // namespace zarn
