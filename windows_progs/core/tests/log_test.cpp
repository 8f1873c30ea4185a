#include "core/log.h"

#include <gtest/gtest.h>

#include "support/log_capture.h"

namespace zarn {
namespace {

TEST(LogTest, LevelsThresholdAndSuppression) {
  testing::LogCapture capture;
  LogError("Unable to open logfile %s", "x");
  LogWarning("w%d", 1);
  LogMessage("plain");
  LogInfo("dropped at threshold 3");
  {
    ScopedLogSuppressor quiet;
    LogError("suppressed");
  }
  LogSysError(2, "open %s", "f");
  std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Error: Unable to open logfile x");
  EXPECT_EQ(lines[1], "Warning: w1");
  EXPECT_EQ(lines[2], "plain");
  EXPECT_EQ(lines[3], "Error: open f (error 2: No such file or directory)");
}

TEST(LogTest, NoTextSplitsALine) {
  testing::LogCapture capture;
  // A name from a request, meant to put a command on a line of its own.
  LogWarning("Key file name refused: %s", "k\ntouch /tmp/owned\r\n");
  // Some messages end with a line feed of their own.
  LogError("%s: Bad patch detected.  Backing up full file next time.\n", "C:\\a\\b");
  LogMessage("%s", "tab\tesc\x1b[2Jdel\x7f csi\xc2\x9b bad\xff caf\xc3\xa9 back\\slash");
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{
                "Warning: Key file name refused: k\\x0Atouch /tmp/owned",
                "Error: C:\\a\\b: Bad patch detected.  Backing up full file next time.",
                "tab\\x09esc\\x1B[2Jdel\\x7F csi\\xC2\\x9B bad\\xFF caf\xc3\xa9 back\\slash"}));
}

}  // namespace
}  // namespace zarn
