/*
 * Checks that a second take of the per-user instance lock is refused with the already-running
 * line, and that a lock with no private place to live is refused with the system error in the log
 * instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "brivane_status/status_program.h"
#include "platform/single_instance.h"
#include "support/log_capture.h"
#include "support/scoped_environment.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

TEST(StatusInstanceLock, AnotherInstanceIsToldApartFromALockThatCannotBeTaken) {
  testing::TempRoot root;
  const std::string runtime = root.Under("run/user");
  std::filesystem::create_directories(runtime);
  // Only an owner-only runtime folder counts as a private place; the second half opens it to 0755
  // so that it is passed over.
  chmod(runtime.c_str(), 0700);
  testing::ScopedEnvironment env({{"XDG_RUNTIME_DIR", runtime}});
  testing::LogCapture log;
  std::unique_ptr<platform::SingleInstanceLock> first = StatusProgram::TakeInstanceLock();
  ASSERT_TRUE(first);
  EXPECT_FALSE(StatusProgram::TakeInstanceLock());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"Error: Zarn Status is already running."});

  // No private place for the lock: the runtime folder is open to others and the home is a file.
  first.reset();
  log.Clear();
  chmod(runtime.c_str(), 0755);
  const std::string file = root.Under("home-file");
  std::ofstream(file) << "x";
  // With the runtime folder passed over and XDG_STATE_HOME empty, HOME pointing at a plain file
  // gives the not-a-directory error in the log line.
  testing::ScopedEnvironment no_place({{"HOME", file}, {"XDG_STATE_HOME", ""}});
  EXPECT_FALSE(StatusProgram::TakeInstanceLock());
  EXPECT_EQ(log.Lines(), std::vector<std::string>{
                             "Error: Unable to check whether Zarn Status is already running (error "
                             "20: Not a directory)"});
}

}  // namespace
}  // namespace zarn
