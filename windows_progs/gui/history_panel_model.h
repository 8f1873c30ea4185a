// The top of the history page: one line on the newest backup run and, after a failed one, the
// link to the help page of its error.
#pragma once

#include <string>
#include <vector>

#include "gui/history_reader.h"

namespace zarn {

struct LastBackupLine {
  std::string text;
  bool link_shown = false;
  std::string link_label;  // "<message> (<page key>)"
  std::string link_url;
};

// From the runs newest first (the time is measured from the newest run's end).
LastBackupLine DescribeLastBackup(const std::vector<HistoryRow>& newest_first);

}  // namespace zarn
