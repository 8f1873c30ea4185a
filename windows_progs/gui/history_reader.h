// The reading side of the backup history in the StateDatabase: one HistoryRow per backup run and
// the HistoryDetail of each of its files. Every load opens the file read-only with a short busy
// time-out (a writer holding it makes the load give up, never wait a minute) and never creates
// it. Loads may take a while on a large history: call them on a worker thread, never the GUI
// thread. A failed load logs "Failed to load history (%d: %s)" (or "... history details ...")
// and returns what was read.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/history_entry.h"

namespace zarn {

// How long a load waits behind a writer before it gives up.
inline constexpr int kHistoryBusyTimeoutMs = 2000;

enum class HistoryFilter { kSuccessful = 0, kFailed = 1, kAll = 2 };

struct HistoryRow {
  int64_t backup_id = 0;
  int64_t start_ms = 0;  // Unix milliseconds
  int64_t end_ms = 0;
  int32_t result = 0;
  int64_t files = 0;
  int64_t size = 0;
  // Counts and sums of patch sizes of the details with HISTORY_ENCODED, HISTORY_TRANSFERRED
  // (0 unless counts were asked for).
  int64_t files_encoded = 0;
  int64_t size_encoded = 0;
  int64_t files_transferred = 0;
  int64_t size_transferred = 0;
  // files and size less the details with HISTORY_FAILED (always computed).
  int64_t files_backed_up = 0;
  int64_t size_backed_up = 0;
  std::unordered_map<std::string, HistoryDetail> details;  // by path; filled on first use
  bool details_loaded = false;
};

// Runs newest first (by start). limit < 0: all.
std::vector<HistoryRow> LoadHistory(HistoryFilter filter, bool with_counts, int64_t limit);
// The row's details, loaded on the first call, the same map afterwards.
const std::unordered_map<std::string, HistoryDetail>& LoadHistoryDetails(HistoryRow& row);

}  // namespace zarn
