// SQLite opens its files itself: the database, its rollback journal ("-journal"), write-ahead
// log ("-wal") and shared memory ("-shm"), and temporary files. The shared databases lie in
// folders that members may write, so those opens must follow the rule of
// FileOwner::kProcessOrGroup (file_system.h) too: a database may have been made first by any
// program of the group, a journal belongs to whoever made it.
#pragma once

namespace zarn::platform {

// Puts every file SQLite's unix VFS opens in this process under that rule: never through a
// symbolic link as the last component, never blocking on a FIFO; a regular file needs a single
// link and the process's user as owner or its folder's group, else the open fails with EPERM
// (SQLite reports DB_CANTOPEN). Folders (opened to sync them) and devices (its random source;
// no member can make one) pass. An entry under a journal's, log's or shared memory's name that
// is no file SQLite made (a link, a FIFO or socket, a folder, a file with several links or of
// another group) is set aside before the open where this process may (FreeSharedName), so a
// member cannot hold up writers by planting one. A file that another writer's file replaced
// (renamed onto the name: a configuration restored from its copy) between the open and the check
// is let go and the name opened again.
// Also open databases with SQLITE_OPEN_NOFOLLOW: SQLite resolves a link at the database's own
// name before any open. Idempotent and thread-safe; call before the first database is opened.
// False when SQLite does not let the open be replaced: then no database may be opened.
bool GuardSqliteFiles();

}  // namespace zarn::platform
