// What a backup run sends: the comparison of the run's backup set with the file states, the
// manifest and the ChangeDatabase, giving the files to send (whole or as a patch of changed
// 4096-byte blocks), the byte totals the status program shows, and the new file states.
//
// Runs on the backup thread under the filter-log lock, so the ChangeDatabase holds still.
#pragma once

#include <cstdint>

#include "core/file_state_db.h"
#include "core/history_entry.h"
#include "core/unlisted_folders.h"

namespace zarn {

class Manifest;

// Bytes a whole file of n bytes puts on the wire: enciphered to n - n % 8 + 8, then coded 9 of
// 12 (rounded up).
int64_t WholeFileEstimate(int64_t n);
// Bytes a patch of k changed 4096-byte blocks puts on the wire.
int64_t PatchEstimate(int64_t blocks);

struct ChangeSummary {
  PathRefs changes;      // full paths to send: views of the history details' own paths
  int64_t total = 0;     // bytes to back up: whole-file sizes and patch sizes
  int64_t estimate = 0;  // bytes expected on the wire
  int64_t left_out = 0;  // files there that could not be read: not sent, not dropped
};

// Fills summary and the history entry (files, bytes and the details of files to send) and moves
// file states: vanished, black-listed or removed files to deletion pending, new files to whole
// sending, files whose content the server already holds to tracked; the configuration's
// file-system rows of the dropped paths go. Changes of files outside the set are forgotten.
// Files are looked at without following a link a user could have placed on their path; one
// behind such a link is left as it is this run (warning "Not backing up <path> this time: a link
// stands on its path"). Any other path that is there but cannot be read (its path too long for
// the system, an I/O error) is left out: counted in summary.left_out and in the history as a
// failed file, logged with "Failed to open file for backup: (%d: %s)", its state kept.
// Each folder the scans could not list (unlisted, when given) is counted and named the same
// way (its line was logged by the scan), and nothing below it is taken for deleted: a path
// there found gone or no longer a file keeps its state.
// RESULT_OK; RESULT_CANCELLED when the thread was asked to stop (no state changed);
// RESULT_FILE_STATE_CORRUPT when the file states cannot be listed or set; FILTER_DB_FAILED
// when the ChangeDatabase cannot be read (no state changed, no record cleared).
// The set's state notes are read anew. The changes are listed in the set's order and stay
// valid as long as the history's details.
int32_t ComputeChanges(BackupSetPaths& backup_set, FileStateDb& states, const Manifest& manifest,
                       HistoryEntry& history, ChangeSummary& summary,
                       const UnlistedFolders* unlisted = nullptr);

}  // namespace zarn
