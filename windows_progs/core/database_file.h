// Opening, copying and setting aside the shared SQLite files (state, configuration, scan cache,
// changes).
//
// Paths are Windows-form, as the install paths give them; SQLite itself opens the mapped POSIX
// path, every other file operation here goes through platform::FileSystem. The shared files are
// for owner and group only (mode 0660). A file that only another connection holds (busy,
// locked) is never replaced; a file that is not a database is renamed aside with one log line
// so that a new one can be made. Any thread.
#pragma once

#include <cstdint>
#include <string>

#include "core/sql_database.h"

namespace zarn {

// SQLite's code for a file that is not a database (outside the named codes).
inline constexpr int kSqlNotADatabase = 26;

// True for the failures that mean the file itself is unusable (not a database, corrupt).
bool IsSqlDamagedCode(int code);

// The POSIX path SQLite opens for a Windows-form path, its folder's links resolved (SQLite is
// told to refuse every link in the path, for the file's own name); empty when it has no POSIX
// form.
std::string SqlFilePath(const std::string& path);

// Opens the file (created when missing) and narrows a new file's mode to 0660. Throws as
// SqlDatabase::Open; a path without a POSIX form fails with DB_CANTOPEN.
// The file lies in a folder that members may write, and SQLite refuses anything under its name
// but a file of the process's user or of the folder's group with one link: whatever else stands
// there (a link, FIFO, folder, another user's file, a file with several links) is set aside
// first with the warning "Replaced <path>: <what> stood in its place[, moved it to <path>]", and
// a missing file is made by this process before SQLite opens it. So nothing a member puts there
// before the file first exists (a new installation, a damaged file just moved aside) can keep
// the file from opening.
void OpenSharedDatabase(SqlDatabase& db, const std::string& path);

// True when nothing, an empty file, or anything but a regular file is at path: no database has
// ever been held there.
bool DatabaseFileIsNew(const std::string& path);

// True when path holds a database file that this process may use in the shared folders: a
// regular file with one link of the process's user or of the folder's group (looked at, not
// opened or followed).
bool IsSharedDatabaseFile(const std::string& path);

// Renames the file and its journals to "<file>.<YYYYmmddHHMMSS>[-n]" and logs the error
// "<what> is not a database (<reason>), moved it to <new name>". False (logged) when it could
// not be moved.
bool MoveDatabaseAside(const std::string& path, const std::string& what,
                       const std::string& reason);

// Writes a consistent copy of the database open on source to target (replacing it at once, so
// a reader never sees half a copy), mode 0660. A folder or other entry that is no usable file
// under target's name is set aside first, logged as by OpenSharedDatabase. False (logged with
// what) on failure; target is then as it was. A target that belongs to another user cannot be
// replaced in the sticky shared folders: false as well, but only an informational line (its
// owner refreshes it).
bool CopyDatabase(SqlDatabase& source, const std::string& target, const std::string& what);

// Pages freed by deleted rows are reused but never given back. A rewrite without them (VACUUM)
// costs as much as the whole file, so it is worth it only when they are at least a quarter of
// the file and 1024 pages.
bool CompactionWorthIt(int64_t free_pages, int64_t pages);
// Rewrites the file when CompactionWorthIt; doing it every time made each run pay for the whole
// database. True when it rewrote; throws as SqlDatabase::Execute.
bool CompactWhenWorthIt(SqlDatabase& db);

}  // namespace zarn
