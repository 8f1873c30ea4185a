// The configuration the configuration program's checks start from: backup sets the user made,
// one per named folder below a sample folder, none chosen yet, written as the program saves
// them.
#pragma once

#include <string>
#include <vector>

namespace zarn::testing {

bool WriteSampleSets(const std::string& sample_win, const std::vector<std::string>& names);

}  // namespace zarn::testing
