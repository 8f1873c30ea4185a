/*
 * Checks the crash handler end to end by installing it in a forked child, since handlers are
 * process-wide. An abort must write a dump file that starts with a notice naming the dump path and
 * the signal, and log that it was saved. A dump path under a folder that does not exist must log
 * the failure while the process keeps running. The fixture registers a temporary data folder, so
 * the dump and the log land where the tests read them.
 */
#include "core/crash_dump.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "core/install_paths.h"
#include "core/log_file.h"
#include "platform/registry.h"
#include "platform/windows_path.h"
#include "support/temp_root.h"

namespace zarn {
namespace {

using testing::ReadFileOrDie;

// Runs body in a child process (handlers are process-wide) and returns its wait status.
template <typename Body>
int InChild(Body body) {
  pid_t pid = fork();
  if (pid == 0) {
    // With the core limit at zero, the deliberate abort leaves no core file behind in the test's
    // working folder.
    rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    // _exit skips the runner's exit handlers in the child. The body's return value becomes the
    // exit status, so 3 means the handler was not installed.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

class CrashDumpTest : public ::testing::Test {
 protected:
  CrashDumpTest() {
    std::filesystem::create_directories(root_.Under("data"));
    // The registered data path is what makes GetDataFilePath(7) and the log file resolve under
    // root_. It must be set before any test body runs.
    platform::WriteRegString(GetProductKeyPath(), GetDataPathValueName(), *platform::ToWindowsPath(root_.Under("data")));
  }
  testing::TempRoot root_;
};

TEST_F(CrashDumpTest, CrashWritesDumpNoticeAndLogLine) {
  std::string dump = GetDataFilePath(7) + "\\zarnbackup-1.6.4.6.dmp";
  int status = InChild([&] {
    OpenLogFile(LOG_MESSAGE);
    if (!InstallCrashHandler(dump) || GetCrashDumpPath() != dump) return 3;
    std::abort();
  });
  // The handler has to let the signal go on to end the process, so the parent sees SIGABRT and not
  // a normal exit.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  std::string content = ReadFileOrDie(root_.Under("data/zarnbackup-1.6.4.6.dmp"));
  // rfind from position 0 can only match at the start, so this checks that the file begins with
  // the notice.
  EXPECT_EQ(content.rfind("Zarn Remote Backup has terminated unexpectedly.\nPlease send the file\n\n" + dump +
                              "\n\nto " + kCrashReportAddress +
                              " to help us improve the Zarn Backup experience.\n\nSignal 6 (SIGABRT)",
                          0),
            0u)
      << content;
  std::string log = ReadFileOrDie(root_.Under("data/zarn.log"));
  EXPECT_NE(log.find(": Error: Saved minidump file to " + dump + "\n"), std::string::npos) << log;
}

TEST_F(CrashDumpTest, UncreatableDumpIsLogged) {
  std::string dump = GetDataFilePath(7) + "\\missing\\zarnconf-1.6.4.6.dmp";
  int status = InChild([&] {
    if (!InstallCrashHandler(dump)) return 3;
    // A reported success would give exit status 4. Status 0 shows that failure is returned and the
    // process continues.
    return WriteCrashDump(SIGSEGV) ? 4 : 0;  // reports failure, the process goes on
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::string log = ReadFileOrDie(root_.Under("data/zarn.log"));
  EXPECT_NE(log.find(": Error: Failed to create minidump file " + dump + ", error 2\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace zarn
