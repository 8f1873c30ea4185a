// Writes the record of a finished backup run into the history tables of the StateDatabase
// (history, history_details, history_files) and trims the history to the last two weeks.
// Runs on the backup thread; readers in other processes see the old or the new history.
#pragma once

#include "core/history_entry.h"

namespace zarn {

// In one transaction: deletes runs that started more than two weeks ago with their details
// and the file names no detail refers to any more, inserts the run (its id goes into
// entry.backup_id), then one history_details row per detail, adding history_files rows for
// names not seen before. Dates are stored as 64-bit Unix seconds; an invalid date or one
// before 1970 as -1. On failure everything is rolled back, the error "Failed to save history
// (<code>: <message>)" is logged and false returned; entry.backup_id may then hold the id of
// the rolled-back row.
bool WriteBackupHistory(HistoryEntry& entry);

// Gives the written run a new result (a step after the history failed). False, with the same
// error line, when it cannot be written.
bool SetBackupHistoryResult(int64_t backup_id, int32_t result);

}  // namespace zarn
