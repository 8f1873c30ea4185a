/*
 * Tests the throttle model. It covers the two-way mapping between slider positions and rates, the
 * slider labels, and the text BuildThrottle writes for each shape of controls. It also checks that
 * LoadThrottle gives back controls that rebuild the same text, and that texts the controls cannot
 * express load undetermined and are returned unchanged.
 */
#include "brivane_configuration/throttle_model.h"

#include <gtest/gtest.h>

namespace zarn {
namespace {

TEST(ThrottleModel, PositionsAndRatesMapBothWays) {
  // Rates in bits per second at slider positions 0 to 8, one per position.
  const int64_t marks[] = {0, 32768, 65536, 131072, 262144, 393216, 524288, 786432, 1048576};
  for (int p = 0; p <= 8; ++p) {
    EXPECT_EQ(PositionToRate(p), marks[p]);
    EXPECT_EQ(RateToPosition(marks[p]), static_cast<uint32_t>(p));
  }
  // Only 0 to 8 have rates; 9 and negative positions give -1.
  EXPECT_EQ(PositionToRate(9), -1);
  EXPECT_EQ(PositionToRate(-1), -1);
  struct Case {
    int64_t rate;
    uint32_t position;
  };
  // A rate between marks maps to the lower mark with kThrottleInexact set; for example, 100000
  // lies between 65536 and 131072 and gives position 2. Any negative rate gives 9 with no flag.
  for (const Case& c : {Case{1, 0 | kThrottleInexact}, Case{32767, 0 | kThrottleInexact},
                        Case{100000, 2 | kThrottleInexact}, Case{1048577, 8 | kThrottleInexact},
                        Case{5000000, 8 | kThrottleInexact}, Case{-1, 9}, Case{-7, 9}})
    EXPECT_EQ(RateToPosition(c.rate), c.position) << c.rate;
}

TEST(ThrottleModel, SliderLabels) {
  EXPECT_EQ(ThrottleSliderLabel(0), "Don't Backup");
  EXPECT_EQ(ThrottleSliderLabel(1), "32.0 Kb/s");
  EXPECT_EQ(ThrottleSliderLabel(8), "1.0 Mb/s");
  EXPECT_EQ(ThrottleSliderLabel(9), "Unlimited");
}

// Builds checked controls in hours mode; check is left at its default, kChecked.
ThrottleControls Hours(int position, int from, int to) {
  ThrottleControls c;
  c.position = position;
  c.hours = true;
  c.start_seconds = from;
  c.end_seconds = to;
  return c;
}

TEST(ThrottleModel, BuildsTheTextOfTheControls) {
  // 22:00 to 06:00 wraps past midnight. Position 3 gives 131072 from 0 to 21600 and from 79200 to
  // 86400, with no limit in between.
  EXPECT_EQ(BuildThrottle(Hours(3, 22 * 3600, 6 * 3600), ""),
            "0:21600:131072\n21600:79200:-1\n79200:86400:131072");
  EXPECT_EQ(BuildThrottle(Hours(1, 9 * 3600, 17 * 3600), ""), "32400:61200:32768");
  EXPECT_EQ(BuildThrottle(Hours(2, 20 * 3600, 0), ""), "72000:86400:65536");  // 00:00 is midnight
  ThrottleControls always;
  always.position = 0;
  // When checked, the stored text is ignored; the always shape at position 0 writes a whole-day
  // rate of 0.
  EXPECT_EQ(BuildThrottle(always, "x"), "0:86400:0");
  ThrottleControls off;
  off.check = ThrottleCheck::kUnchecked;
  EXPECT_EQ(BuildThrottle(off, "x"), "0:86400:-1");
  ThrottleControls kept;
  kept.check = ThrottleCheck::kUndetermined;
  // Undetermined controls give back the stored text as it is, even one with a rate between marks.
  EXPECT_EQ(BuildThrottle(kept, "0:86400:100000"), "0:86400:100000");
}

TEST(ThrottleModel, TextsTheControlsMakeLoadAsTheyWere) {
  for (const ThrottleControls& c :
       {Hours(3, 22 * 3600, 6 * 3600), Hours(1, 9 * 3600, 17 * 3600), Hours(8, 3600, 86400)}) {
    const std::string text = BuildThrottle(c, "");
    ThrottleControls loaded = LoadThrottle(text);
    EXPECT_EQ(loaded.check, ThrottleCheck::kChecked) << text;
    EXPECT_TRUE(loaded.controls_enabled) << text;
    EXPECT_TRUE(loaded.times_enabled()) << text;
    EXPECT_EQ(loaded.position, c.position) << text;
    EXPECT_EQ(loaded.start_seconds, c.start_seconds) << text;
    EXPECT_EQ(loaded.end_seconds, c.end_seconds) << text;
    EXPECT_EQ(BuildThrottle(loaded, text), text);
  }
  // A single whole-day line loads in always mode; 262144 is the mark of position 4.
  ThrottleControls always = LoadThrottle("0:86400:262144");
  EXPECT_EQ(always.check, ThrottleCheck::kChecked);
  EXPECT_FALSE(always.hours);
  EXPECT_FALSE(always.times_enabled());
  EXPECT_EQ(always.position, 4);
}

TEST(ThrottleModel, NoLimitLoadsUncheckedWithTheControlsOff) {
  // An empty text and an explicit whole-day unlimited line both load unchecked, and both rebuild
  // as the explicit line.
  for (const char* text : {"0:86400:-1", ""}) {
    ThrottleControls c = LoadThrottle(text);
    EXPECT_EQ(c.check, ThrottleCheck::kUnchecked) << text;
    EXPECT_FALSE(c.controls_enabled) << text;
    EXPECT_FALSE(c.times_enabled()) << text;
    EXPECT_EQ(BuildThrottle(c, text), "0:86400:-1");
  }
}

TEST(ThrottleModel, TextsTheControlsCannotShowAreKeptAsTheyAre) {
  struct Case {
    const char* text;
    int position;
  };
  // The expected position is whatever the reading had reached when it stopped. After an unlimited
  // middle line that is 8, the top position shown for 9, and for an unreadable first line it is
  // the default 0.
  for (const Case& c : {
           Case{"0:86400:100000", 2},                                  // rate between marks
           Case{"3600:7200:32768\n7200:86400:-1", 1},                   // line 2 after a late start
           Case{"0:3600:32768\n4000:7200:-1", 1},                        // line 2 does not chain
           Case{"0:3600:32768\n3600:7200:65536", 1},                     // line 2 limits
           Case{"0:3600:32768\n3600:7200:-1\n7000:86400:32768", 8},      // line 3 does not chain
           Case{"0:3600:32768\n3600:7200:-1\n7200:86000:32768", 8},      // line 3 ends early
           Case{"0:3600:32768\n3600:7200:-1\n7200:86400:65536", 8},      // line 3 another rate
           Case{"garbage", 0},                                          // line 1 unreadable
       }) {
    ThrottleControls loaded = LoadThrottle(c.text);
    EXPECT_EQ(loaded.check, ThrottleCheck::kUndetermined) << c.text;
    EXPECT_FALSE(loaded.controls_enabled) << c.text;
    EXPECT_FALSE(loaded.times_enabled()) << c.text;
    EXPECT_EQ(loaded.position, c.position) << c.text;
    // Rebuilding undetermined controls keeps even the texts they could not show, byte for byte.
    EXPECT_EQ(BuildThrottle(loaded, c.text), c.text);
  }
}

// The readable first line still sets checked hours from 0 to 61200; the unreadable second line
// only stops further reading.
TEST(ThrottleModel, AnUnreadableLaterLineEndsTheReading) {
  ThrottleControls c = LoadThrottle("0:61200:32768\nnonsense");
  EXPECT_EQ(c.check, ThrottleCheck::kChecked);
  EXPECT_TRUE(c.hours);
  EXPECT_EQ(c.start_seconds, 0);
  EXPECT_EQ(c.end_seconds, 61200);
}

}  // namespace
}  // namespace zarn
