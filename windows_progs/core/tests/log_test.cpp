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

}  // namespace
}  // namespace zarn
