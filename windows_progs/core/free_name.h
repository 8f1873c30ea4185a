// The names a restored file takes when its own is taken: "report.doc" -> "report (n) .doc",
// "README" -> "README (n)". The extension (everything from its last '.' on) follows the
// number after one space; a name without one ends with the number. Any thread.
#pragma once

#include <string>

namespace zarn {

inline constexpr int kMaxFreeNames = 10000;

std::string NumberedName(const std::string& name, int n);

}  // namespace zarn
