// The bandwidth throttle of the Options tab, without the toolkit: the slider's nine marks, what
// the controls show for a stored "options.throttle" text, and the text the controls give back.
//
// The stored text is lines "start:end:rate" (seconds since local midnight, bits per second, -1
// no limit; core/upload_throttle.h). The controls express three shapes of it: one line for the
// whole day ("Always Throttle"), one line for a span of the day, or three lines for a span that
// wraps past midnight. Any other text is shown undetermined and kept as it is.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

// Slider positions 0 to 8; position 9 stands for "no limit".
inline constexpr int kThrottleTopPosition = 8;
inline constexpr int kThrottleUnlimitedPosition = 9;
// Set in a RateToPosition result when the rate lies between two marks.
inline constexpr uint32_t kThrottleInexact = 0x80000000u;

// The rate of a slider position: 0, 32768, 65536, 131072, 262144, 393216, 524288, 786432,
// 1048576 bits per second; -1 for any other position.
int64_t PositionToRate(int position);
// The position of a rate: a mark's own position; between two marks the lower one, above the top
// mark the top one, from 1 to 32767 position 0, each with kThrottleInexact; a negative rate 9.
uint32_t RateToPosition(int64_t rate);

// The slider's label: "Don't Backup" at 0, "Unlimited" at 9, else the rate (FormatRate).
std::string ThrottleSliderLabel(int position);

enum class ThrottleCheck { kUnchecked, kChecked, kUndetermined };

// What the throttle controls show.
struct ThrottleControls {
  ThrottleCheck check = ThrottleCheck::kChecked;
  bool controls_enabled = true;  // the box, the slider, its label and the radios
  int position = 0;              // the slider, 0 to 8
  bool hours = false;            // "Throttle Between These Hours" (else "Always Throttle")
  int start_seconds = 0;         // the "From" and "to" times, seconds since midnight
  int end_seconds = 0;
  // The time controls are usable only in hours mode with the controls enabled.
  bool times_enabled() const { return controls_enabled && hours; }
  bool operator==(const ThrottleControls&) const = default;
};

// The controls for a stored text. A text the controls cannot express exactly (a rate between
// marks, lines that do not chain, a first line that does not read) is undetermined with the
// controls disabled, so that saving keeps it as it is.
ThrottleControls LoadThrottle(const std::string& stored);

// The text of the controls: undetermined keeps stored; unchecked "0:86400:-1"; checked "always"
// "0:86400:<rate>"; checked hours from F to T (T of 0 meaning midnight, 86400) "F:T:<rate>"
// when F < T, else the three lines that wrap past midnight.
std::string BuildThrottle(const ThrottleControls& controls, const std::string& stored);

}  // namespace zarn
