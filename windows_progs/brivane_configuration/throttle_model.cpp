/*
 * Maps slider positions to rates and back, and converts between the stored throttle text and
 * ThrottleControls. LoadThrottle splits the text into lines and reads at most three of them with
 * ScanThrottleLine, accepting only the three shapes BuildThrottle writes. Any other text loads
 * undetermined with the controls off. BuildThrottle then returns the stored text unchanged, so a
 * save never rewrites a schedule the controls could not show.
 */
#include "brivane_configuration/throttle_model.h"

#include <array>
#include <vector>

#include "core/translation.h"
#include "core/upload_throttle.h"
#include "gui/display_formats.h"
#include "gui/text_format.h"

namespace zarn {
namespace {

// Indexed by slider position; rates rise strictly, which the downward scan in RateToPosition
// relies on.
constexpr std::array<int64_t, kThrottleTopPosition + 1> kMarks = {
    0, 32768, 65536, 131072, 262144, 393216, 524288, 786432, 1048576};
constexpr int kWholeDay = 86400;

// Splits on '\n' and drops empty lines, so a trailing newline or blank line adds nothing and ""
// gives no lines.
std::vector<std::string> ScheduleLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t stop = text.find('\n', pos);
    if (stop == std::string::npos) stop = text.size();
    if (stop > pos) lines.push_back(text.substr(pos, stop - pos));
    pos = stop + 1;
  }
  return lines;
}

}  // namespace

int64_t PositionToRate(int position) {
  // Position 9 has no mark, so it gets -1, the text's value for no limit.
  if (position < 0 || position > kThrottleTopPosition) return -1;
  return kMarks[static_cast<size_t>(position)];
}

uint32_t RateToPosition(int64_t rate) {
  if (rate < 0) return kThrottleUnlimitedPosition;
  if (rate > kMarks.back()) return kThrottleTopPosition | kThrottleInexact;
  // Scans down from the top mark and stops at the first mark not above the rate. For example,
  // 100000 passes 131072 and stops at 65536, giving 2 | kThrottleInexact; a rate of 1 to 32767
  // stops at mark 0.
  for (int p = kThrottleTopPosition; p >= 0; --p) {
    const int64_t mark = kMarks[static_cast<size_t>(p)];
    if (rate == mark) return static_cast<uint32_t>(p);
    if (rate > mark) return static_cast<uint32_t>(p) | kThrottleInexact;
  }
  return 0;
}

std::string ThrottleSliderLabel(int position) {
  // A rate of 0 at position 0 stops uploading, so its label says so.
  if (position == 0) return Tr("Don't Backup");
  if (position == kThrottleUnlimitedPosition) return Tr("Unlimited");
  return FormatRate(PositionToRate(position));
}

ThrottleControls LoadThrottle(const std::string& stored) {
  ThrottleControls c;
  // Marks the controls undetermined without clearing what earlier lines already set, such as the
  // position.
  auto undetermined = [&c] {
    c.check = ThrottleCheck::kUndetermined;
    c.controls_enabled = false;
  };
  const std::vector<std::string> lines = ScheduleLines(stored);
  if (lines.empty()) {
    // No line limits nothing: the engine sends unlimited, and so do the controls.
    c.check = ThrottleCheck::kUnchecked;
    c.controls_enabled = false;
    return c;
  }
  // Values from earlier lines that later lines must chain from.
  int first_start = 0, first_end = 0, first_rate = 0, second_end = 0;
  for (size_t i = 0; i < lines.size() && i < 3; ++i) {
    const size_t number = i + 1;
    // More than one line is only the wrap shape, which must begin at midnight; a second line after
    // a first line starting later is undetermined.
    if (number == 2 && first_start != 0) {
      undetermined();
      return c;
    }
    int start = 0, end = 0, rate = 0;
    if (!ScanThrottleLine(lines[i], &start, &end, &rate)) {
      // A first line that does not read is kept as it is, never replaced by what the controls
      // happen to show.
      if (number == 1) undetermined();
      return c;
    }
    if (number == 1) {
      first_start = start;
      first_end = end;
      first_rate = rate;
    } else if (number == 2) {
      if (start != first_end || rate != -1) {
        undetermined();
        return c;
      }
      second_end = end;
    } else if (start != second_end || end != kWholeDay || rate != first_rate) {
      undetermined();
      return c;
    }
    const uint32_t position = RateToPosition(rate);
    const bool inexact = (position & kThrottleInexact) != 0;
    // An inexact rate still shows its lower mark on the slider, but the whole text becomes
    // undetermined.
    if (inexact) undetermined();
    const int shown = static_cast<int>(position & ~kThrottleInexact);
    // The slider stops at 8, so a no-limit rate (position 9) is shown at the top mark.
    c.position = shown == kThrottleUnlimitedPosition ? kThrottleTopPosition : shown;
    if (number == 3) return c;  // the wrap's last line repeats the first: times stay
    if (start == 0 && end == kWholeDay) {
      c.hours = false;
      // An unlimited whole-day line is no limit at all, so it loads unchecked.
      if (rate == -1) {
        c.check = ThrottleCheck::kUnchecked;
        c.controls_enabled = false;
      }
    } else {
      c.hours = true;
      // The middle line of a wrap runs from the end time to the start time.
      c.start_seconds = number == 1 ? start : end;
      c.end_seconds = number == 1 ? end : start;
    }
  }
  return c;
}

std::string BuildThrottle(const ThrottleControls& controls, const std::string& stored) {
  switch (controls.check) {
    // Undetermined controls could not express the text, so it is returned untouched.
    case ThrottleCheck::kUndetermined:
      return stored;
    case ThrottleCheck::kUnchecked:
      return "0:86400:-1";
    case ThrottleCheck::kChecked:
      break;
  }
  const int64_t rate = PositionToRate(controls.position);
  if (!controls.hours) return FormatText("0:86400:%lld", static_cast<long long>(rate));
  const int from = controls.start_seconds;
  // A time control shows midnight as 0; as an end time it means the end of the day, 86400.
  const int to = controls.end_seconds == 0 ? kWholeDay : controls.end_seconds;
  // For example, 9:00 to 17:00 at position 1 gives "32400:61200:32768".
  if (from < to) return FormatText("%d:%d:%lld", from, to, static_cast<long long>(rate));
  // When from is at or after to, the span wraps past midnight: limited from 0 to to, unlimited
  // from to to from, and limited again from from to 86400.
  return FormatText("0:%d:%lld\n%d:%d:-1\n%d:86400:%lld", to, static_cast<long long>(rate), to,
                    from, from, static_cast<long long>(rate));
}

}  // namespace zarn
