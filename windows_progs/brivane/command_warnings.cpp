/*
 * Turns a warning kind into its text and passes it, with the asking user, to a CountedLog that
 * holds back and counts repeats.
 */
#include "brivane/command_warnings.h"

#include <string>

namespace zarn {

namespace {

const char* Text(CommandWarnings::Kind kind) {
  switch (kind) {
    case CommandWarnings::Kind::kStartWhileRunning:
      return "Attempted to start backup while already running";
    case CommandWarnings::Kind::kStopBackupIdle:
      return "Attempted to stop backup while not running";
    case CommandWarnings::Kind::kStopRestoreIdle:
      return "Attempted to stop restore while not running";
    case CommandWarnings::Kind::kStopOthersRestore:
      return "Attempted to stop another user's restore";
  }
  // Reached only for a value outside the enumeration, since the switch covers each of the four
  // kinds.
  return "";
}

}  // namespace

void CommandWarnings::Warn(Kind kind, uint32_t asker) {
  const std::string text = Text(kind);
  // Only the stop of another user's restore adds the asker's uid to the written line; every other
  // kind writes the plain text.
  lines_.Write(LOG_WARNING, text, asker,
               {kind == Kind::kStopOthersRestore
                    ? text + " (user " + std::to_string(asker) + ")"
                    : text},
               text);
}

}  // namespace zarn
