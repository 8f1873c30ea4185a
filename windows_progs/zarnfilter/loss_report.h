// The filter's log lines about changes it could not record: a change whose path is too long for
// a raw-log line, events it lost track of. Any user can cause them at every change (a file under
// a deep path renamed back and forth), so each kind is written at once the first time and then
// counted and written about once a minute with its count (CountedLogLine): a flood adds a few
// lines a minute to the journal, never one per change.
//
// Not thread-safe: the daemon calls it under its lock. Times come from
// platform::CurrentClock().
#pragma once

#include <string>

#include "core/counted_log_line.h"

namespace zarn::filter {

class LossReport {
 public:
  // A change to path (on its volume) that no log line can carry.
  void PathTooLong(const std::string& path);
  // The filter lost track of changes (the kernel dropped events, a folder could not be watched,
  // a change could not be recorded).
  void LostTrack();
  // Writes the counts that are due; with all, every count held back (the filter stops).
  void WriteDue(bool all = false);

 private:
  CountedLogLine too_long_;
  std::string last_too_long_;
  CountedLogLine lost_;
};

}  // namespace zarn::filter
