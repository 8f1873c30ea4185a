/*
 * Table tests that pin the text of the display formatters. They cover byte sizes and bit rates in
 * steps of 1024, time spans and elapsed times against a fake clock, and grouped kilobytes. They
 * also cover splitting, date and time pictures turned into strftime patterns and back, clock
 * durations, and how FormatText uses its arguments.
 */
#include "gui/display_formats.h"

#include <gtest/gtest.h>

#include "gui/text_format.h"
#include "platform/clock.h"
#include "platform/locale_formats.h"

namespace zarn {
namespace {

// A size stays in bytes up to exactly 1024 and then moves to the next unit with one decimal, so
// 1048576 is 1024.0 KB rather than 1.0 MB; 5 << 40 still shows in GB.
TEST(DisplayFormatsTest, ByteSizes) {
  const struct {
    int64_t bytes;
    const char* text;
  } cases[] = {{0, "0 bytes"},          {1024, "1024 bytes"},         {1025, "1.0 KB"},
               {1536, "1.5 KB"},        {1048576, "1024.0 KB"},       {1048577, "1.0 MB"},
               {1073741824, "1024.0 MB"}, {int64_t{5} << 40, "5120.0 GB"}};
  for (const auto& c : cases) EXPECT_EQ(FormatByteSize(c.bytes), c.text) << c.bytes;
}

// Unlike sizes, rates change unit at 1024 itself: 1023 stays in b/s while 1024 is 1.0 Kb/s, and
// zero keeps its decimal.
TEST(DisplayFormatsTest, Rates) {
  const struct {
    int64_t bits;
    const char* text;
  } cases[] = {{0, "0.0 b/s"},       {1023, "1023.0 b/s"},     {1024, "1.0 Kb/s"},
               {32768, "32.0 Kb/s"}, {1048576, "1.0 Mb/s"},    {1073741824, "1.0 Gb/s"}};
  for (const auto& c : cases) EXPECT_EQ(FormatRate(c.bits), c.text) << c.bits;
}

// A span is floored to its largest whole unit, with one minute as the lowest value: 5,400,000 ms
// (90 minutes) is 1 hour and 90,000,000 ms (25 hours) is 1 day.
TEST(DisplayFormatsTest, TimeSpansShowTheLargestWholeUnit) {
  const struct {
    int64_t ms;
    const char* text;
  } cases[] = {{0, "1 minute"},           {59'999, "1 minute"},        {60'000, "1 minute"},
               {120'000, "2 minutes"},    {3'599'999, "59 minutes"},   {3'600'000, "1 hour"},
               {5'400'000, "1 hour"},     {90'000'000, "1 day"},       {172'800'000, "2 days"}};
  for (const auto& c : cases) EXPECT_EQ(FormatTimeSpan(c.ms), c.text) << c.ms;
}

TEST(DisplayFormatsTest, ElapsedTimeCountsFromNowAndTheFutureIsOneMinute) {
  platform::FakeClock clock(2'000'000'000'000);
  platform::ScopedClockOverride use(clock);
  // The fake clock fixes now, so 7,200,000 ms before it is 2 hours; a time after now does not go
  // negative and shows the one-minute floor.
  EXPECT_EQ(FormatElapsedTime(2'000'000'000'000 - 7'200'000), "2 hours");
  EXPECT_EQ(FormatElapsedTime(2'000'000'000'000 + 7'200'000), "1 minute");
}

TEST(DisplayFormatsTest, KilobytesRoundUpInGroupsOfThree) {
  EXPECT_EQ(FormatKilobytes(0), "0 KB");
  EXPECT_EQ(FormatKilobytes(1), "1 KB");
  // 1025 bytes is just over one kilobyte and rounds up to 2 KB.
  EXPECT_EQ(FormatKilobytes(1025), "2 KB");
  EXPECT_EQ(FormatKilobytes(int64_t{1024000} * 1024), "1,024,000 KB");
  EXPECT_EQ(FormatKilobytes(int64_t{1234567} * 1024), "1,234,567 KB");
  EXPECT_EQ(FormatKilobytes(int64_t{999} * 1024), "999 KB");
}

TEST(DisplayFormatsTest, SplitKeepsInnerEmptyPieces) {
  // The trailing separator adds no empty last piece, but the empty piece between the two
  // separators is kept.
  EXPECT_EQ(SplitText("a;;b;", ';'), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(SplitText("", ';').empty());
}

TEST(DisplayFormatsTest, PicturesBecomePatterns) {
  EXPECT_EQ(TimePatternFromPicture(TimePictureWithoutSeconds("HH:mm:ss")), "%H:%M");
  EXPECT_EQ(TimePatternFromPicture(TimePictureWithoutSeconds("h:mm:ss tt")), "%I:%M %p");
  EXPECT_EQ(TimePictureWithoutSeconds("H.mm.ss"), "H.mm");
  EXPECT_EQ(DatePatternFromPicture("M/d/yyyy"), "%m/%d/%Y");
  EXPECT_EQ(DatePatternFromPicture("dd.MM.yy"), "%d.%m.%y");
  EXPECT_EQ(DatePatternFromPicture("dddd, MMMM d, yyyy"), "%A, %B %d, %Y");
  // The C library's locale pictures in the same language.
  EXPECT_EQ(platform::PictureFromStrftime("%H:%M:%S"), "HH:mm:ss");
  // %r is the 12-hour time with seconds and an AM/PM marker.
  EXPECT_EQ(platform::PictureFromStrftime("%r"), "hh:mm:ss tt");
  EXPECT_EQ(platform::PictureFromStrftime("%m/%d/%y"), "MM/dd/yy");
  EXPECT_EQ(platform::PictureFromStrftime("%e.%Om.%Y"), "d.MM.yyyy");
}

TEST(DisplayFormatsTest, ClockDurations) {
  EXPECT_EQ(FormatClockDuration(0), "00:00:00");
  EXPECT_EQ(FormatClockDuration(3'723'000), "01:02:03");
  EXPECT_EQ(FormatClockDuration(int64_t{30} * 3'600'000), "30:00:00");
  // A negative duration is clamped to zero.
  EXPECT_EQ(FormatClockDuration(-5), "00:00:00");
}

TEST(TextFormatTest, ConversionsTakeTheirArgumentsSafely) {
  EXPECT_EQ(FormatText("%s (%s)", "a", std::string("b")), "a (b)");
  EXPECT_EQ(FormatText("%d files", int64_t{1234567890123}), "1234567890123 files");
  EXPECT_EQ(FormatText("Total: %2.1lf%%", 12.345), "Total: 12.3%");
  EXPECT_EQ(FormatText("%s and %s", "only one"), "only one and %s");  // nothing read past
  EXPECT_EQ(FormatText("%d", "text"), "%d");                            // wrong kind not used
}

}  // namespace
}  // namespace zarn
