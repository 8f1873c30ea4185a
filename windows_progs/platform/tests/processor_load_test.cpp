/*
 * Tests reading processor times from a stat-format file. The parser turns the aggregate cpu line
 * into busy and total ticks. A ProcessorLoad built over a file path takes a first reading in
 * Start, and then each Sample gives the busy share since the last good reading.
 */
#include "platform/processor_load.h"

#include <gtest/gtest.h>

#include "support/temp_root.h"

namespace zarn::platform {
namespace {

TEST(ProcessorLoadTest, ParsesTheTotalLine) {
  struct Case {
    const char* text;
    // In the first case the total leaves out guest: 10+0+10+70+10+0+0+0 = 100, and busy is the
    // total minus idle and iowait, 100-80 = 20; with four fields it is 1+2+3 = 6 of 10.
    std::optional<uint64_t> busy, total;
  } cases[] = {
      {"cpu  10 0 10 70 10 0 0 0 5 0\ncpu0 1 1 1 1\n", 20, 100},  // guest not counted twice
      {"intr 5\ncpu 1 2 3 4\n", 6, 10},                           // older kernels: 4 fields
      {"cpu0 1 2 3 4\n", std::nullopt, std::nullopt},
      {"cpu 1 2\n", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<ProcessorTimes> t = ParseProcessorTimes(c.text);
    ASSERT_EQ(t.has_value(), c.total.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->busy, *c.busy) << c.text;
      EXPECT_EQ(t->total, *c.total) << c.text;
    }
  }
}

TEST(ProcessorLoadTest, LoadBetweenTwoReadings) {
  testing::TempRoot root;
  std::string path = root.Under("stat");
  auto write = [&](const char* text) { testing::WriteFileOrDie(path, text); };
  std::unique_ptr<ProcessorLoad> load = NewProcessorLoad(path);
  write("cpu 100 0 100 800 0 0 0 0\n");
  ASSERT_TRUE(load->Start());
  // Between the readings busy goes from 200 to 250 and total from 1000 to 1100, so 50 of 100 gives
  // 50%.
  write("cpu 130 0 120 850 0 0 0 0\n");  // 50 busy of 100
  EXPECT_DOUBLE_EQ(*load->Sample(), 50.0);
  // An unchanged file gives a total change of zero, and then no value.
  EXPECT_FALSE(load->Sample());  // no time has passed
  write("cpu 130 0 120 950 0 0 0 0\n");
  EXPECT_DOUBLE_EQ(*load->Sample(), 0.0);
  write("garbage");
  EXPECT_FALSE(load->Sample());
  // From the last good reading (busy 250, total 1200) to busy 350, total 1300, busy and total both
  // rise by 100, which gives 100%.
  write("cpu 230 0 120 950 0 0 0 0\n");  // measured from the last good reading
  EXPECT_DOUBLE_EQ(*load->Sample(), 100.0);

  std::unique_ptr<ProcessorLoad> missing = NewProcessorLoad(root.Under("none"));
  EXPECT_FALSE(missing->Start());
  EXPECT_FALSE(missing->Sample());

  // Built with no path, the load reads the system's own file, which must exist.
  std::unique_ptr<ProcessorLoad> real = NewProcessorLoad();
  EXPECT_TRUE(real->Start());
}

}  // namespace
}  // namespace zarn::platform
