// The program itself: serves the device until SIGTERM, then stops in order.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/filter_device.h"
#include "filter_test_support.h"
#include "platform/clock.h"
#include "support/temp_root.h"

extern char** environ;

namespace zarn::filter {
namespace {

using namespace zarn::filter::testing;

// Control lines only: the program's lines carry the real time.
std::vector<std::string> ControlWords(const std::vector<std::string>& lines) {
  std::vector<std::string> words;
  for (const std::string& line : lines) {
    size_t first = line.find('|');
    size_t second = line.find('|', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    std::string word = line.substr(first + 1, second - first - 1);
    if (line.compare(second, 5, "|VKT|") == 0) words.push_back(word);
  }
  return words;
}

TEST(ZarnfilterProgramTest, StopsInOrderOnSigterm) {
  const char* build = std::getenv("ZARN_BUILD_DIR");
  if (!build) GTEST_SKIP() << "ZARN_BUILD_DIR not set";
  const std::string program = std::string(build) + "/windows_progs/zarnfilter/zarnfilter";
  zarn::testing::TempRoot root;  // the child inherits ZARN_ROOT
  // In the data folder: the only place a restarted filter takes its remembered log from.
  MakeFolders(root.Under("var/lib/zarn/data"));
  const std::string log = root.Under("var/lib/zarn/data/filter_raw.log");

  auto run_once = [&] {
    pid_t pid = 0;
    char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
    ASSERT_EQ(posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ), 0);
    int status_word = -2;
    for (int i = 0; i < 500 && status_word != 0; ++i) {
      status_word = GetFilterStatus();
      if (status_word != 0) platform::RealClock().SleepMs(10);
    }
    EXPECT_EQ(status_word, 0);
    std::string previous;
    EXPECT_TRUE(SwitchFilterLogFile(WindowsOf(log), &previous));
    EXPECT_EQ(kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  };
  run_once();
  run_once();
  EXPECT_EQ(ControlWords(ReadLogLines(log)),
            (std::vector<std::string>{"STARTUP", "SHUTDOWN", "STARTUP", "SHUTDOWN"}));
}

}  // namespace
}  // namespace zarn::filter
