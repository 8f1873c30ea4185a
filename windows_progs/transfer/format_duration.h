// The duration text of a remaining-time estimate: the largest non-zero unit and, when it is not
// zero, the next smaller one ("1 day, 1 hour", "1 hour, 2 minutes", "45 seconds"). A unit is
// counted only above one whole of the next larger unit, so 86400 s reads "24 hours", 3600 s
// "60 minutes" and 60 s "60 seconds". Singular and plural forms go through the translation
// lookup. Any thread.
#pragma once

#include <cstdint>
#include <string>

namespace zarn {

std::string FormatDuration(uint32_t seconds);

}  // namespace zarn
