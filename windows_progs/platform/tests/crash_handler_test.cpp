/*
 * Forks children that install the crash handler and then fail for real, and checks from the parent
 * what the handler left behind: the signal that ended the child, one appended log line with a
 * timestamp, and the dump's header and backtrace. Each child runs in a fresh TempRoot, so the
 * parent's own signal dispositions and files stay untouched. A further test plants symbolic and
 * hard links under the dump and log names and checks that their target is never written.
 */
#include "platform/crash_handler.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <regex>

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zarn::platform {
namespace {

using ::zarn::testing::ReadFileOrDie;
using ::zarn::testing::TempRoot;
using ::zarn::testing::WriteFileOrDie;

// Volatile, so the compiler cannot see that the limit is never reached and must emit the
// recursion.
volatile int g_depth_limit = 1 << 30;  // out of the optimiser's sight: the recursion must run

// 256 bytes of stack per frame; adding pad[0] after the call keeps the call from becoming a tail
// call, so the stack keeps growing until it overflows.
__attribute__((noinline)) int Recurse(int depth) {
  volatile char pad[256];
  pad[0] = static_cast<char>(depth);
  if (depth >= g_depth_limit) return pad[0];
  return Recurse(depth + 1) + pad[0];
}

enum class Crash { kNullWrite, kAbort, kStackOverflow };

// A real fault, not the undefined-behaviour report a sanitizer build would make of it.
__attribute__((no_sanitize("undefined"))) void CrashNow(Crash how) {
  switch (how) {
    case Crash::kNullWrite:
      *static_cast<volatile int*>(nullptr) = 1;
      break;
    case Crash::kAbort:
      std::abort();
    case Crash::kStackOverflow:
      Recurse(0);
      break;
  }
}

// Formats the time as a two-digit day, an English month abbreviation, a four-digit year and
// hh:mm:ss, 18 characters in all, independent of the locale.
std::string EnglishStamp(time_t t) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d%s%04d %02d:%02d:%02d", local.tm_mday, kMonths[local.tm_mon],
                local.tm_year + 1900, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

TEST(CrashHandlerTest, ChildThatCrashesLeavesDumpAndLogLine) {
  struct Case {
    Crash how;
    int signal;
    const char* name;
    // When the dump folder is missing, the handler cannot create the dump and must log the create
    // failure instead.
    bool dump_folder_exists;
  } cases[] = {
      {Crash::kNullWrite, SIGSEGV, "SIGSEGV", true},
      {Crash::kAbort, SIGABRT, "SIGABRT", true},
      {Crash::kStackOverflow, SIGSEGV, "SIGSEGV", true},  // needs the alternate stack
      {Crash::kNullWrite, SIGSEGV, "SIGSEGV", false},
  };
  for (const Case& c : cases) {
    TempRoot root;
    std::string folder = root.Under(c.dump_folder_exists ? "data" : "missing");
    // A line written beforehand shows that the handler appends to the log rather than replacing
    // it.
    WriteFileOrDie(root.Under("data/zarn.log"), "earlier line\n");
    CrashReport report;
    report.dump_path = folder + "/zarnbackup-1.6.4.6.dmp";
    report.notice = "Program has terminated unexpectedly.";
    report.log_path = root.Under("data/zarn.log");
    report.saved_text = "Error: Saved minidump file to " + report.dump_path;
    // The handler appends the error number to this text; for the missing folder the test expects 2
    // (ENOENT).
    report.create_failed_text = "Error: Failed to create minidump file " + report.dump_path + ", error ";
    report.save_failed_text = "Error: Failed to save minidump file to " + report.dump_path + ", error ";
    time_t before = time(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A core limit of 0 stops the crashing child from leaving a core dump.
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      // Exit codes 3 and 4 mean the install failed or the crash did not happen; both fail the
      // WIFSIGNALED check.
      if (!InstallCrashHandler(report)) _exit(3);
      CrashNow(c.how);
      _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    time_t after = time(nullptr);
    ASSERT_TRUE(WIFSIGNALED(status)) << c.name << " status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    std::string log = ReadFileOrDie(report.log_path);
    // The first 13 bytes are the earlier line, and the handler's line follows it.
    ASSERT_EQ(log.substr(0, 13), "earlier line\n");
    std::string line = log.substr(13);
    std::string expected_text = c.dump_folder_exists ? report.saved_text + "\n" : report.create_failed_text + "2\n";
    ASSERT_GT(line.size(), 20u);
    // The 18-character stamp plus two separator characters come first; the message text starts at
    // offset 20.
    EXPECT_EQ(line.substr(20), expected_text);
    std::string stamp = line.substr(0, 18);
    // The crash can fall in either second between before and after, so either stamp is accepted.
    EXPECT_TRUE(stamp == EnglishStamp(before) || stamp == EnglishStamp(after)) << stamp;
    if (!c.dump_folder_exists) continue;
    std::string dump = ReadFileOrDie(report.dump_path);
    // rfind with position 0 checks a prefix: the dump must begin with the notice, a blank line and
    // the signal's number and name.
    EXPECT_EQ(dump.rfind(report.notice + "\n\nSignal " + std::to_string(c.signal) + " (" + c.name + ")", 0), 0u)
        << dump;
    size_t trace = dump.find("\nBacktrace:\n");
    ASSERT_NE(trace, std::string::npos);
    // At least one hexadecimal frame address in brackets must follow the backtrace heading.
    EXPECT_TRUE(std::regex_search(dump.substr(trace), std::regex(R"(\[0x[0-9a-f]+\])"))) << dump;
  }
}

TEST(CrashHandlerTest, LinksPlantedUnderTheDumpAndLogNamesAreNeverWrittenThrough) {
  // The data folder is shared with the group's members, who may plant entries there.
  TempRoot root;
  const std::string target = root.Under("root-only");
  WriteFileOrDie(target, "secret\n");
  WriteFileOrDie(root.Under("data/other"), "");  // makes the folder
  CrashReport report;
  report.dump_path = root.Under("data/zarnbackup-1.6.4.6.dmp");
  report.notice = "Program has terminated unexpectedly.";
  report.log_path = root.Under("data/zarn.log");
  report.saved_text = "Error: Saved minidump file";
  for (bool hard : {false, true}) {
    // The same planted entry is made under both names, first as a symbolic link, then as a hard
    // link.
    for (const std::string& name : {report.dump_path, report.log_path}) {
      unlink(name.c_str());
      ASSERT_EQ(hard ? link(target.c_str(), name.c_str()) : symlink(target.c_str(), name.c_str()), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // WriteCrashDump is called directly with no signal context, and the child exits 0 only if
    // install and write both succeed.
    if (pid == 0) _exit(InstallCrashHandler(report) && WriteCrashDump(SIGSEGV, nullptr) ? 0 : 1);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hard;
    // The target keeps its contents, so neither link was written through.
    EXPECT_EQ(ReadFileOrDie(target), "secret\n") << hard;
    // The dump name now holds a new file starting with the notice, in place of the link.
    EXPECT_EQ(ReadFileOrDie(report.dump_path).rfind(report.notice, 0), 0u) << hard;
  }
}

TEST(CrashHandlerTest, WriteWithoutInstallFails) {
  // In a child, so that the test process keeps its own signal dispositions.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // Without InstallCrashHandler, WriteCrashDump must return false; the child turns that into exit
  // status 0.
  if (pid == 0) _exit(WriteCrashDump(SIGSEGV, nullptr) ? 1 : 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace zarn::platform
