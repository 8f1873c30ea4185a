// What the "Restoring..." window shows, from the restore's transfer status: the file, the
// position of the bar (of 250), the rate and the time left. No toolkit; texts translated.
#pragma once

#include <cstdint>
#include <deque>
#include <set>
#include <string>

#include "transfer/transfer_status.h"

namespace zarn {

inline constexpr int kProgressRange = 250;

struct RestoreProgressTexts {
  std::string file;
  std::string remaining;
  std::string rate;
  int position = 0;
};

// The time left comes from the 60-second average: unknown ("Unknown") at 1000 bits per second
// or less, with no upper limit otherwise.
RestoreProgressTexts ComputeRestoreProgress(const TransferStatus& status);

// The restores one progress window waits for: requests on their way to the engine, then, once
// taken, by their ids. The engine names the request of each start and end notice, so the window
// shows the progress of its own requests only (another's as a wait) and closes once it waits for
// none, whatever other requests run between its own (the engine interleaves requesters). A
// notice that names no request (0) stands for any one of them.
class RestoreWaits {
 public:
  // The last ends kept, for an answer that arrives after the end of its request.
  static constexpr size_t kRememberedEnds = 64;

  // A request is on its way.
  void Asked() { ++unanswered_; }
  // The engine answered one on its way: taken under restore_id, or not taken (0).
  void Answered(int64_t restore_id);
  // The engine ended a restore.
  void Ended(int64_t restore_id);
  // Requests still waited for.
  int waiting() const { return unanswered_ + static_cast<int>(taken_.size()); }
  // Whether the restore running now (0: not named) is shown as this window's.
  bool Shows(int64_t running_id) const { return running_id == 0 || taken_.count(running_id) != 0; }

 private:
  int unanswered_ = 0;
  std::set<int64_t> taken_;
  std::deque<int64_t> ended_;  // ids of recent ends that no taken request matched
};

}  // namespace zarn
