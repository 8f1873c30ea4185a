/*
 * Tests TimeOfDayText: formatting a time in a strftime-style picture, locating its fields by
 * character offset, stepping the field under the caret with wrap-around, and parsing typed text
 * into hours and minutes.
 */
#include "brivane_configuration/time_of_day_model.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(TimeOfDayText, FormatsInThePictureAndFindsItsFields) {
  TimeOfDayText twelve("%I:%M %p");
  EXPECT_EQ(twelve.Format(TimeOfDay{0, 5, 59}), "12:05 AM");
  EXPECT_EQ(twelve.Format(TimeOfDay{13, 45, 0}), "01:45 PM");
  const auto fields = twelve.Fields(TimeOfDay{13, 45, 0});
  ASSERT_EQ(fields.size(), 3u);
  EXPECT_EQ(fields[0].kind, TimeOfDayText::FieldKind::kHour);
  EXPECT_EQ(fields[1].begin, 3u);
  EXPECT_EQ(fields[2].kind, TimeOfDayText::FieldKind::kAmPm);
  // An empty picture formats as 24-hour "HH:MM".
  EXPECT_EQ(TimeOfDayText("").Format(TimeOfDay{6, 0, 0}), "06:00");
}

TEST(TimeOfDayText, StepsTheFieldUnderTheCaretWithinItsRange) {
  TimeOfDayText text("%H:%M");
  struct Case {
    TimeOfDay from;
    size_t caret;
    int delta;
    TimeOfDay to;
  };
  // Steps wrap within one field and never carry: 23 plus one hour becomes 0, and 59 plus one
  // minute becomes 0 with the hour unchanged. Seconds drop to 0. A caret just after a field, at 2
  // or at the end at 5, still steps that field.
  for (const Case& c : {Case{{23, 0, 0}, 0, 1, {0, 0, 0}}, Case{{0, 0, 0}, 1, -1, {23, 0, 0}},
                        Case{{10, 59, 30}, 3, 1, {10, 0, 0}}, Case{{10, 0, 0}, 5, -1, {10, 59, 0}},
                        Case{{10, 0, 0}, 2, 1, {11, 0, 0}}}) {
    EXPECT_EQ(text.Step(c.from, c.caret, c.delta), c.to) << c.caret;
  }
  TimeOfDayText twelve("%I:%M %p");
  // Stepping the AM/PM field at caret 7 moves the time by 12 hours in either direction.
  EXPECT_EQ(twelve.Step(TimeOfDay{9, 15, 0}, 7, 1), (TimeOfDay{21, 15, 0}));
  EXPECT_EQ(twelve.Step(TimeOfDay{21, 15, 0}, 7, -1), (TimeOfDay{9, 15, 0}));
}

TEST(TimeOfDayText, ReadsTypedTimesAndDropsSeconds) {
  TimeOfDayText text("%H:%M");
  EXPECT_EQ(text.Parse("14:05"), (TimeOfDay{14, 5, 0}));
  // A parse accepts seconds and am/pm even when the picture has neither, and drops the seconds; an
  // hour of 25 or an empty text gives no value.
  EXPECT_EQ(text.Parse("2:05:33 pm"), (TimeOfDay{14, 5, 0}));
  EXPECT_FALSE(text.Parse("25:00"));
  EXPECT_FALSE(text.Parse(""));
}

}  // namespace
}  // namespace zarn
