// The warnings of job control that a command on the command pipe can cause ("Attempted to stop
// restore while not running" ...). Any member may send the same command over and over, so each
// warning is written at once the first time and then, per warning and user, at most once a
// minute with the count of those held back (CountedLog): a flood of commands adds a line a
// minute, never one per command. Any thread.
#pragma once

#include <cstdint>

#include "core/counted_log.h"

namespace zarn {

class CommandWarnings {
 public:
  enum class Kind {
    kStartWhileRunning,   // "Attempted to start backup while already running"
    kStopBackupIdle,      // "Attempted to stop backup while not running"
    kStopRestoreIdle,     // "Attempted to stop restore while not running"
    kStopOthersRestore,   // "Attempted to stop another user's restore (user <uid>)"
  };

  CommandWarnings() = default;
  CommandWarnings(const CommandWarnings&) = delete;
  CommandWarnings& operator=(const CommandWarnings&) = delete;

  // A command of user asker met the case kind. The first within a minute is written as it is;
  // those after it are counted in one line "<warning> (user <uid>, <n> more times within a
  // minute)" when the minute is up (at the next one or at WriteDue).
  void Warn(Kind kind, uint32_t asker);
  // Writes the counts that are due; the owner calls it regularly.
  void WriteDue() { lines_.WriteDue(); }

 private:
  CountedLog lines_;  // writes the counts still held back when it goes
};

}  // namespace zarn
