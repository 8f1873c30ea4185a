// Backup history rows written straight into the StateDatabase of a test's data folder, with the
// times and results a test needs (the history writer stamps runs with the current time and
// trims old ones). The database is created when missing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/history_entry.h"

namespace zarn::testing {

struct SeedRun {
  int64_t start_s = 0;  // Unix seconds
  int64_t end_s = 0;
  int32_t result = 0;
  int64_t files = 0;
  int64_t size = 0;
  std::vector<HistoryDetail> details;
};

// Inserts the runs in one transaction; their backup ids in order. Aborts the test on failure.
std::vector<int64_t> SeedHistory(const std::vector<SeedRun>& runs);
// The same after every run already recorded is removed with its files (canned pictures).
std::vector<int64_t> ReplaceHistory(const std::vector<SeedRun>& runs);

}  // namespace zarn::testing
