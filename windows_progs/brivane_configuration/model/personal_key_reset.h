// When the personal encryption key had to be entered again, what the server holds may be
// enciphered under another key: the next backup must send every file whole. The configuration
// program resets every file state to "send whole" and empties the change database.
//
// The engine's filter-log parser keeps a cache of change-database row ids in its own process;
// emptying the tables from here changes the database's generation, and the engine's writer
// empties that cache before it writes anything more (core/change_database.h), so no change is
// ever recorded under an id that no longer exists.
#pragma once

namespace zarn {

// FileStateDb::ResetFileStates, then ClearChangeDatabase (both log their own failures). True
// when both succeeded.
bool ResetPersonalKeyState();

}  // namespace zarn
