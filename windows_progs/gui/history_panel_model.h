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

// From the runs newest first (the time is measured from the newest run's end). After the
// line, on a line of its own, LeftOutText of the newest run.
LastBackupLine DescribeLastBackup(const std::vector<HistoryRow>& newest_first);

// A run's files that could not be backed up (its failed files): files - files_backed_up.
int64_t FilesLeftOut(const HistoryRow& run);
// How many files could not be backed up and which log names them ("3 files could not be
// backed up; /var/lib/zarn/data/zarn.log names them"); empty for none.
std::string LeftOutText(int64_t files_left_out);

}  // namespace zarn
