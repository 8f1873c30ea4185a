// The engine's side of the restore hand-over. Restore requests arrive as rows of the
// StateDatabase (a RestoreRequest: one restores row with its restore_files rows, inserted by
// the shell extension). A RestoreQueue takes the oldest unfinished request, stamps its start,
// records each restored file and finally the end and result. Rows are never deleted.
//
// Each queue holds one write transaction for its whole life (begun by the constructor,
// committed by the destructor), so keep queues short-lived: other processes wait for it.
// One thread per queue; the scheduler and the restore thread use queues of their own.
// Every operation reports failure by its result and logs it; nothing is thrown.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/restore_item.h"

namespace zarn {

class SqlDatabase;
class SqlResultSet;
class SqlStatement;

// The columns of restore_files that a request sets, in this order: manifest_path, file_size,
// timestamp, ctime, attributes, target_path, overwrite. Binds an item's values to the
// statement's parameters first.. first+6; reads an item from the row's columns first..
// first+6 (not marked restored). Both throw wxSQLite3Exception.
void BindRequestedFile(SqlStatement& statement, int first, const RestoreItem& item);
RestoreItem ReadRequestedFile(const SqlResultSet& row, int first);

class RestoreQueue {
 public:
  // Opens the StateDatabase and begins the transaction. On failure logs "Failed to open state
  // db for restores: <message>"; every operation then gives false.
  RestoreQueue();
  // Commits (a failure logs "Error committing restore information: <message>") and closes.
  ~RestoreQueue();
  RestoreQueue(const RestoreQueue&) = delete;
  RestoreQueue& operator=(const RestoreQueue&) = delete;

  // Takes the unfinished request (no end time, started before or not) with the smallest id:
  // stamps its start time, fills its files in row order (files already restored come marked
  // so), its machine id and encryption key (empty when NULL), and commits. False when there is
  // none or on failure; the outputs are then cleared (restore_id 0).
  bool Next(RestoreItemArray& items, std::string& machine_id, std::string& encryption_key,
            int64_t& restore_id);
  // The unfinished requests' ids, smallest first. False (logged) on failure, ids then empty.
  bool Pending(std::vector<int64_t>& restore_ids);
  // Takes the request restore_id as Next takes the oldest. When it had been taken before (a
  // run of it never ended), its files not yet restored come marked resumed. continuing: the
  // engine itself set the request aside after recording all it did (its turn ended), so it
  // keeps its start time and nothing comes marked resumed. False when it is not there or on
  // failure, the outputs then cleared.
  bool Take(int64_t restore_id, RestoreItemArray& items, std::string& machine_id,
            std::string& encryption_key, bool continuing = false);
  // Records one file: its restore time (NULL unless the item is marked restored) and its
  // target path, on the first not yet restored row of the request with the item's manifest
  // path (or the first such row when all are restored). True when one row was updated.
  bool MarkFileDone(int64_t restore_id, const RestoreItem& item);
  // Records the end time and the engine result code of the request. True when one row was
  // updated.
  bool MarkDone(int64_t restore_id, int32_t result);

 private:
  std::unique_ptr<SqlDatabase> db_;  // none when opening failed
};

}  // namespace zarn
