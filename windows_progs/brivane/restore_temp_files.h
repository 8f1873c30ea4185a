// The restore job's temporary files. Each file being received is deciphered into a "zarn*.tmp"
// file in a folder of the restore's own ("restore", owner-only) inside the engine's private
// temporary folder, and moved into place once complete. The backup's clean-up
// (CleanPreparedFiles) works only at the top of the private folder, so it never takes a running
// restore's file; the restore clears its own leftovers (those of a restore that never ended)
// when it starts. Any thread; one restore runs at a time.
#pragma once

#include <optional>
#include <string>

namespace zarn {

// The restore's folder (Windows form), created owner-only (0700) when missing; nullopt (logged)
// when it or the private folder cannot be made or is not a folder.
std::optional<std::string> RestoreTempFolder();

// Deletes every "zarn*" file of the restore's folder. Error "Unable to open temp directory to
// clean out restore files" when it cannot be listed.
void CleanRestoreTempFiles();

}  // namespace zarn
