#include "transfer/format_duration.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(FormatDurationTest, LargestUnitAndTheNextWhenNotZero) {
  const struct {
    uint32_t seconds;
    const char* text;
  } cases[] = {
      {0, "0 seconds"},
      {1, "1 second"},
      {45, "45 seconds"},
      {60, "60 seconds"},  // a unit counts only above one whole
      {61, "1 minute, 1 second"},
      {120, "2 minutes"},
      {3600, "60 minutes"},
      {3725, "1 hour, 2 minutes"},
      {7200, "2 hours"},
      {7205, "2 hours"},  // the seconds are below the second unit shown
      {86400, "24 hours"},
      {90061, "1 day, 1 hour"},
      {86401 + 59, "1 day"},
      {2678400, "31 days"},
      {4294967295u, "49710 days, 6 hours"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.seconds), c.text) << c.seconds;
}

}  // namespace
}  // namespace zarn
