/*
 * Turns a TransferStatus into the progress window's texts, and tracks which requests a window
 * still waits for. RestoreWaits pairs answers with end notices by id, and keeps recent unmatched
 * ends for answers that come late.
 */
#include "brivane_shell/restore_progress_model.h"

#include <algorithm>
#include <cstdint>

#include "core/translation.h"
#include "gui/display_formats.h"
#include "transfer/format_duration.h"

namespace zarn {

RestoreProgressTexts ComputeRestoreProgress(const TransferStatus& t) {
  RestoreProgressTexts texts;
  texts.remaining = Tr("Unknown");
  // Only above 1000 bits per second. Example: 1,000,000 bytes left at 8000 bits/s gives 8,000,000
  // / 8000 = 1000 seconds.
  if (t.average_restore_rate * 0.001 > 1.0) {
    const int64_t left_bits = (t.restore_total - t.restored) * 8;
    // Capped so the int32 divisor below stays in range.
    const double rate = std::min(t.average_restore_rate, double{INT32_MAX});
    const int64_t seconds = left_bits / static_cast<int32_t>(rate);
    const uint32_t low = static_cast<uint32_t>(seconds);
    if (low != 0xFFFFFFFFu) texts.remaining = FormatDuration(low);
  }
  if (t.restore_total != 0) {
    // Example: 50 of 200 bytes restored gives 50 * 250 / 200 = 62, truncated.
    texts.position = static_cast<int>(static_cast<double>(t.restored) * kProgressRange /
                                      static_cast<double>(t.restore_total));
  }
  if (!t.restore_file.empty()) {
    texts.file = t.restore_file;
  } else {
    texts.file = Tr(t.restore_running ? "Finding file on server..." : "Waiting to begin restore...");
  }
  texts.rate = FormatRate(static_cast<int64_t>(t.restore_rate));
  return texts;
}

void RestoreWaits::Answered(int64_t restore_id) {
  if (unanswered_ > 0) --unanswered_;
  if (restore_id == 0) return;
  for (int64_t ended : ended_) {
    if (ended == restore_id) return;  // it ended before its answer came
  }
  taken_.insert(restore_id);
}

void RestoreWaits::Ended(int64_t restore_id) {
  // An unnamed end closes the lowest taken id, or, with none taken, one request still on its way.
  if (restore_id == 0) {
    if (!taken_.empty()) {
      taken_.erase(taken_.begin());
    } else if (unanswered_ > 0) {
      --unanswered_;
    }
    return;
  }
  if (taken_.erase(restore_id) != 0) return;
  ended_.push_back(restore_id);
  if (ended_.size() > kRememberedEnds) ended_.pop_front();
}

}  // namespace zarn
