// The record of one backup run (HistoryEntry); its files are in core/history_details.h.
#pragma once

#include <cstdint>

#include "core/date_time.h"
#include "core/history_details.h"

namespace zarn {

// One backup run. Start and end are the current time when the entry is made; the run updates
// them. The details are keyed by path, so a path occurs once.
struct HistoryEntry {
  HistoryEntry();

  int64_t backup_id = 0;  // 0 until written
  DateTime start;
  DateTime end;
  int32_t result = 0;  // engine result code, 0 success
  int64_t files = 0;
  int64_t size = 0;
  HistoryDetails details;
};

}  // namespace zarn
