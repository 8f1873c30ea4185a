// Opening and setting aside the shared SQLite files of the configuration and the scan cache.
//
// The shared files are for owner and group only (mode 0660). A file that only another
// connection holds (busy, locked) is never replaced; a file that is not a database is renamed
// aside with one log line so that a new one can be made. Any thread.
#pragma once

#include <string>

#include "core/sql_database.h"

namespace zarn {

// SQLite's code for a file that is not a database (outside the named codes).
inline constexpr int kSqlNotADatabase = 26;

// True for the failures that mean the file itself is unusable (not a database, corrupt).
bool IsSqlDamagedCode(int code);

// Opens the POSIX path (created when missing) and narrows a new file's mode to 0660. Throws as
// SqlDatabase::Open; an empty path fails with DB_CANTOPEN.
void OpenSharedDatabase(SqlDatabase& db, const std::string& posix_path);

// Renames the file and its journals to "<file>.<YYYYmmddHHMMSS>[-n]" and logs the error
// "<what> is not a database (<reason>), moved it to <new name>". False (logged) when it could
// not be moved.
bool MoveDatabaseAside(const std::string& posix_path, const std::string& what,
                       const std::string& reason);

}  // namespace zarn
