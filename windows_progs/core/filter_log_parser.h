// Folds one raw log of the change watcher into the ChangeDatabase (one transaction per log)
// and brings the scan cache up to date with the files the log created and removed: a path
// renamed away or deleted takes every cached path below it along (the watcher names a folder's
// files when it appears, never when it goes).
//
// The log is UTF-16LE without byte-order mark, one line per change, each ending with U+000A;
// it is read in chunks (raw_log_reader.h) and lines of any length are put together across
// chunks. A line that cannot be understood is skipped with a warning; it never ends the fold.
// Bytes that are no line at all (a torn write: a stray or missing byte, a NUL, an unfinished
// last line that is not understood) are lost changes: the log then counts as blind from the
// last line read before them. Lines about the log itself or the ChangeDatabase file, and
// black-listed files, are ignored. The file is read through platform::CurrentFileSystem().
//
// Call under the filter-log lock (the file-id cache and the pass's view of the volume map
// depend on it).
#pragma once

#include <cstdint>
#include <string>

#include "core/filter_log_environment.h"
#include "core/log.h"
#include "platform/file_system.h"

namespace zarn {

// Parses the log at log_path (Windows-form). Results: 0; FILTER_BLIND with blind_time set to
// the time of the first STARTUP line that no SHUTDOWN preceded (a lost-events mark), or, when
// part of the log cannot be read, to the time of the last line before that part if earlier (0
// when there is none);
// FILTER_OPEN_FAILED when the file
// cannot be opened; FILTER_PARSE_FAILED when the ChangeDatabase cannot be opened or committed;
// FILTER_DB_FAILED when a file's changes could not be recorded. On the last two nothing of
// the log is kept in the database, so the caller must not treat the log as consumed.
// first_log: the watcher's first log (it named no earlier one), which starts with STARTUP by
// design; its blind line, like one met before anything was backed up, is a message, not an
// error. The marks of one log make one blind line, with their count when there are several;
// with blind_marks given, they are added to it instead and the caller writes the line.
int32_t ParseFilterLog(const std::string& log_path, FilterLogEnvironment& env,
                       int64_t& blind_time, bool first_log = false,
                       int64_t* blind_marks = nullptr);

// The blind line of `marks` lost-events marks (at least one) at `level`.
void LogBlindMarks(LogLevel level, int64_t marks);

// How a raw log is opened for reading. It lies in the data folder, which members may write,
// and only the watcher writes it (as root, like the engine): never through a link, never a
// file that anyone else made (platform::FileOwner::kProcess); else FILTER_OPEN_FAILED.
platform::OpenOptions WatcherLogOptions();

}  // namespace zarn
