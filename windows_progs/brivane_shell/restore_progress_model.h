// What the "Restoring..." window shows, from the restore's transfer status: the file, the
// position of the bar (of 250), the rate and the time left. No toolkit; texts translated.
#pragma once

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

}  // namespace zarn
