// The StateDatabase: the SQLite file "zarnstate.dat" in the data folder. It keeps the engine's
// memory between runs: backup history, restore requests, the last manifest and the per-file
// backup states. This module owns its schema, the check that runs once per process start and
// the repair or rebuild after a failed check. Rows are written by the history, restore, file
// state and stored-manifest modules, each through its own connection.
//
// Tables: history, history_details, history_files (backup history); restores, restore_files
// (restore requests); manifest (one compressed manifest); file_states. restores also records
// who asked (requester_uid, written by the engine as it takes the request in); a file made
// before that column existed gets it in place when checked.
//
// Every call opens its own connection and closes it before returning; any thread. Across
// processes SQLite's locking with the 60000 ms busy time-out orders the accesses. The check
// first looks without a lock; whatever it has to mend it checks again and mends inside one
// write transaction, so that processes checking a new or damaged file at the same moment mend
// it once and the others find it complete.
#pragma once

#include <string>

#include "core/sql_database.h"

namespace zarn {

// POSIX path of the file (data file 0 of the installation); empty when the data folder is not
// known or has no POSIX form.
std::string StateDatabasePath();

// Opens db on the StateDatabase file, creating it when missing, and keeps the file readable
// and writable by owner and group only (0660). Throws wxSQLite3Exception; a missing data
// folder gives DB_CANTOPEN.
void OpenStateDatabaseConnection(SqlDatabase& db);

// Schema groups. In each, a failing DROP is ignored (the table may not exist) and a failing
// CREATE (or Open) throws wxSQLite3Exception.
// Drops and recreates history, history_details and history_files, with history_files_idx.
void CreateHistoryTables();
// Creates history_details_file_idx and history_details_backup_idx (nothing dropped first).
void CreateHistoryIndexes();
// Drops and recreates restores and restore_files.
void CreateRestoreTables();
// Drops and recreates manifest and file_states (with file_states_idx), then the three groups
// above: every row is lost.
void CreateStateDatabase();

// True when the file is usable, after repairing in place what may be repaired (a missing
// history_files, history_details_file_idx or restores). A failure of any check or repair is
// logged as "Invalid state database: <code>, <message>" and gives false.
bool ValidateStateDatabase();

// True when the file is usable, after rebuilding it when the check failed; the check, the
// rebuild and the check after it share one write transaction. A file that is only
// busy or locked by another connection is never rebuilt (false). A file that is not a database
// (or is corrupt) is moved aside under a time-stamped name and a new one is made.
bool OpenStateDatabase();

}  // namespace zarn
