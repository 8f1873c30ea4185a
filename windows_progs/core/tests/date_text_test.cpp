/*
 * Exercises the local date-time and time-of-day text helpers. Expected values are built with
 * mktime from calendar fields, so they match the machine's time zone. The tables show which
 * spellings the parsers accept and which out-of-range or malformed inputs yield nullopt.
 */
#include "core/date_text.h"

#include <gtest/gtest.h>

#include <ctime>

namespace zarn {
namespace {

// tm_isdst = -1 lets mktime decide on daylight saving for that date, as a local-time parser must.
int64_t Local(int year, int month, int day, int hour, int minute, int second) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&t));
}

TEST(DateTextTest, FormatAndParseRoundTrip) {
  const int64_t t = Local(2026, 3, 1, 14, 5, 9);
  EXPECT_EQ(FormatLocalDateTime(t), "2026-03-01 14:05:09");
  // Epoch 0 is formatted in local time and parsed back, so the round trip holds in any time zone.
  EXPECT_EQ(ParseLocalDateTime(FormatLocalDateTime(0)), 0);
}

TEST(DateTextTest, ParserAcceptsCommonFormsOnly) {
  struct Case {
    const char* text;
    std::optional<int64_t> expected;
  } cases[] = {
      {"2026-03-01 14:05:09", Local(2026, 3, 1, 14, 5, 9)},
      {"  2026-03-01T14:05:09 ", Local(2026, 3, 1, 14, 5, 9)},
      {"2026-03-01 14:05", Local(2026, 3, 1, 14, 5, 0)},
      {"2026/3/1 4:05:09", Local(2026, 3, 1, 4, 5, 9)},
      {"2026-03-01", Local(2026, 3, 1, 0, 0, 0)},
      {"2024-02-29 00:00:00", Local(2024, 2, 29, 0, 0, 0)},
      {"2026-02-29 00:00:00", std::nullopt},
      {"2026-13-01 00:00:00", std::nullopt},
      {"2026-03-01 24:00:00", std::nullopt},
      {"2026-03-01 14:60:00", std::nullopt},
      {"2026-03/01", std::nullopt},
      {"2026-03-01 14", std::nullopt},
      {"2026-03-01 14:05:09 trailing", std::nullopt},
      {"", std::nullopt},
      {"yesterday", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLocalDateTime(c.text), c.expected) << '"' << c.text << '"';
}

TEST(DateTextTest, TimeOfDayForms) {
  struct Case {
    const char* text;
    std::optional<TimeOfDay> expected;
  } cases[] = {
      {"00:00:00", TimeOfDay{0, 0, 0}},     {"23:59:59", TimeOfDay{23, 59, 59}},
      {"7:30", TimeOfDay{7, 30, 0}},        {"2:05 PM", TimeOfDay{14, 5, 0}},
      {"2:05:09pm", TimeOfDay{14, 5, 9}},   {"12 am", TimeOfDay{0, 0, 0}},
      {"12:15 p.m.", TimeOfDay{12, 15, 0}}, {" Noon ", TimeOfDay{12, 0, 0}},
      {"MIDNIGHT", TimeOfDay{0, 0, 0}},     {"13 pm", std::nullopt},
      {"24:00:00", std::nullopt},           {"7", std::nullopt},
      {"7:5", std::nullopt},                {"", std::nullopt},
      {"later", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseTimeOfDay(c.text), c.expected) << '"' << c.text << '"';
  EXPECT_EQ(FormatTimeOfDay({9, 5, 7}), "09:05:07");
}

TEST(DateTextTest, LocalTimeOfDay) {
  TimeOfDay t = LocalTimeOfDay(Local(2026, 7, 4, 2, 0, 1));
  EXPECT_EQ(t, (TimeOfDay{2, 0, 1}));
  // 2 × 3600 + 0 × 60 + 1 = 7201.
  EXPECT_EQ(t.SecondsSinceMidnight(), 7201);
}

}  // namespace
}  // namespace zarn
