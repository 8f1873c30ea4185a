// A log line that others can make a root program write over and over (a refused client, a
// change the watcher cannot record, a watcher that keeps losing track): the first is written at
// once; those that follow within kIntervalMs are counted, and one line with their count is
// written once that much time has passed since the last line, when the next one comes or when
// the owner looks round (TakeDue). So a flood adds one line a minute, never one per event.
//
// Holds counts only: the owner formats and writes the lines, and serialises the calls. Times
// are the owner's clock in milliseconds (platform::CurrentClock().TickMs()).
#pragma once

#include <cstdint>

namespace zarn {

class CountedLogLine {
 public:
  static constexpr int64_t kIntervalMs = 60000;

  // n more occurrences at now_ms. Returns how many occurrences a line is to name now (these and
  // those held back), or 0 when they are held back for a later line.
  int64_t Add(int64_t now_ms, int64_t n = 1);
  // The occurrences held back, when their line is due (kIntervalMs since the last line) or with
  // all: they count as written. 0 when nothing is to be written now.
  int64_t TakeDue(int64_t now_ms, bool all = false);
  // Nothing held back and no line within the interval: the owner may forget the counter.
  bool Idle(int64_t now_ms) const;

 private:
  int64_t held_ = 0;
  int64_t logged_ms_ = -1;  // when the last line was written; -1: never
};

}  // namespace zarn
