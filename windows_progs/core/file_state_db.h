// Per-file backup states in the StateDatabase's file_states table: how the next backup treats
// each backed-up path. FileStateDb is the one access object for the table.
//
// Every operation opens the connection when it has none, then holds the process-wide
// FileStateLock until it returns, so the engine's threads never interleave their file-state
// transactions. Across processes SQLite's locking with the 60000 ms busy time-out orders them.
// Results are reported, never thrown; each failure is logged once with the database code and
// message. A FileStateDb itself belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/backup_set_paths.h"
#include "core/file_state.h"

namespace zarn {

class Manifest;
class SqlDatabase;

using PathSet = std::unordered_set<std::string>;
// Paths held elsewhere (a run's history details), each outliving the list.
using PathRefs = std::vector<std::string_view>;
using PathList = std::vector<std::string>;

// Serialises the file-state operations of the process.
std::mutex& FileStateLock();

class FileStateDb {
 public:
  FileStateDb();
  ~FileStateDb();
  FileStateDb(const FileStateDb&) = delete;
  FileStateDb& operator=(const FileStateDb&) = delete;

  // True when a connection is held or could be made. On failure logs "Failed to open
  // file-state db (%d: %s)"; the operation that called it then fails without another line.
  bool Open();

  // Number of rows in the state; 0 on failure.
  int CountByState(int state);
  // Deletes the rows of the paths, in one transaction.
  bool Remove(const PathList& paths);
  bool SetState(const std::string& path, int state);
  // Gives every path the state, in one transaction (an empty list commits an empty one).
  bool SetStates(const PathList& paths, int state);
  // The path's state; FILE_STATE_UNKNOWN when it has no row or on failure.
  int GetState(const std::string& path);
  // The state of each path, in the list's order (FILE_STATE_UNKNOWN for a path without a row),
  // read in one transaction: one query per path cost more than preparing a small file. One
  // byte a path, as a run may ask about every file. nullopt on failure.
  std::optional<std::vector<uint8_t>> GetStates(const PathRefs& paths);
  // Puts every row in FILE_STATE_FULL.
  bool ResetFileStates();
  // Gives back the pages that deletions freed, when they are worth a rewrite of the file
  // (CompactWhenWorthIt; outside any transaction).
  void Vacuum();
  // The paths in the state; nullopt on failure (logged), never a partial list taken for the
  // whole.
  std::optional<PathSet> ListByState(int state);
  // Notes in the set the state of each of its paths (FILE_STATE_UNKNOWN for one without a
  // row), in one pass over the table: a run asks about every file it covers. False on failure.
  bool ReadStates(BackupSetPaths& set);
  // Brings the table in line with the manifest and the selected paths, in one transaction:
  // rows of paths neither selected nor live in the manifest go; selected paths not live in the
  // manifest get FILE_STATE_FULL unless they have it already; live manifest paths not selected
  // get FILE_STATE_PENDING; selected live paths keep their row. The set's states are noted as
  // the rows were before.
  bool Synchronize(const Manifest& manifest, BackupSetPaths& selected);

 private:
  std::unique_ptr<SqlDatabase> db_;
};

}  // namespace zarn
