/*
 * Throttles the filter's warnings about lost changes through two CountedLogLine counters, one for
 * paths too long and one for lost tracking, timed by the platform clock's millisecond tick.
 */
#include "zarnfilter/loss_report.h"

#include <cinttypes>

#include "core/log.h"
#include "platform/clock.h"

namespace zarn::filter {
namespace {

int64_t Now() { return platform::CurrentClock().TickMs(); }

void WriteTooLong(int64_t n, const std::string& path) {
  // A single event names its path. A batched count names only the last path seen.
  if (n == 1) {
    LogWarning("Filter cannot record %s: the path is too long", path.c_str());
  } else {
    LogWarning("Filter could not record %" PRId64 " changes in the last minute: their paths are "
               "too long (the last: %s)",
               n, path.c_str());
  }
}

void WriteLost(int64_t n) {
  if (n == 1) {
    LogWarning("Filter lost track of changes; marking the log");
  } else {
    LogWarning("Filter lost track of changes %" PRId64 " times in the last minute; each log was "
               "marked once",
               n);
  }
}

}  // namespace

void LossReport::PathTooLong(const std::string& path) {
  // Kept even when the line is held back, so the later count line can name the most recent path.
  last_too_long_ = path;
  // A nonzero count from Add means a line is due now; zero means the event is only counted.
  if (const int64_t n = too_long_.Add(Now())) WriteTooLong(n, path);
}

void LossReport::LostTrack() {
  if (const int64_t n = lost_.Add(Now())) WriteLost(n);
}

void LossReport::WriteDue(bool all) {
  const int64_t now = Now();
  // With all set, counts still held back are written at once, as when the filter stops.
  if (const int64_t n = too_long_.TakeDue(now, all)) WriteTooLong(n, last_too_long_);
  if (const int64_t n = lost_.TakeDue(now, all)) WriteLost(n);
}

}  // namespace zarn::filter
