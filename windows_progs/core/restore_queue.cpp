/*
 * Keeps restore requests in the state database, one restores row per request and one restore_files
 * row per file. The constructor opens the connection and begins a transaction that the destructor
 * commits, so file marks and request marks land together when the queue ends; only Take commits
 * early. Next picks the unfinished request with the smallest id and hands it to Take, which reads
 * that request's files into RestoreItems. The restore then reports each file to MarkFileDone and
 * the whole request to MarkDone. After a failed open db_ stays empty and every method returns
 * false.
 */
#include "core/restore_queue.h"

#include <cinttypes>

#include "core/log.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"

namespace zarn {

// Writes the seven request columns to parameters first to first+6 in the order ReadRequestedFile
// reads them back, so an INSERT must list its columns in that same order.
void BindRequestedFile(SqlStatement& statement, int first, const RestoreItem& item) {
  statement.Bind(first, item.GetManifestPath());
  statement.Bind(first + 1, item.GetFileSize());
  statement.Bind(first + 2, item.GetTimestamp());
  statement.Bind(first + 3, item.GetCreationTime());
  // Widened so that attributes with the top bit set, such as 0x80000000, are stored as a positive
  // number and come back whole through the uint32_t cast on reading.
  statement.Bind(first + 4, static_cast<int64_t>(item.GetAttributes()));
  statement.Bind(first + 5, item.GetTargetPath());
  statement.Bind(first + 6, item.GetOverwrite() ? 1 : 0);
}

// The columns follow bind order but the constructor's parameters do not: target path is first+5,
// size first+1, overwrite first+6, creation time first+3 and version time first+2.
RestoreItem ReadRequestedFile(const SqlResultSet& row, int first) {
  return RestoreItem(row.GetText(first), row.GetText(first + 5), row.GetInt64(first + 1),
                     row.GetBool(first + 6), row.GetInt64(first + 3), row.GetInt64(first + 2),
                     static_cast<uint32_t>(row.GetInt64(first + 4)));
}

RestoreQueue::RestoreQueue() {
  // Kept in a local until opening succeeds, so db_ stays empty after any failure.
  auto db = std::make_unique<SqlDatabase>();
  try {
    OpenStateDatabaseConnection(*db);
    db->Begin();
    // Marking a restored file looks its row up by request and path: without an index every
    // mark reads the whole table, and a request of many files costs their square.
    try {
      db->Execute(
          "CREATE INDEX IF NOT EXISTS restore_files_path_idx ON restore_files(restore_id, "
          "manifest_path)");
    } catch (const wxSQLite3Exception&) {
      // Only slower without it; a damaged table shows in the calls that use it.
    }
    db_ = std::move(db);
  } catch (const wxSQLite3Exception& e) {
    db->Close();
    LogError("Failed to open state db for restores: %s", e.GetMessage().c_str());
  }
}

RestoreQueue::~RestoreQueue() {
  if (!db_) return;
  try {
    db_->Commit();
  } catch (const wxSQLite3Exception& e) {
    LogError("Error committing restore information: %s", e.GetMessage().c_str());
  }
  db_->Close();
}

bool RestoreQueue::Next(RestoreItemArray& items, std::string& machine_id,
                        std::string& encryption_key, int64_t& restore_id) {
  items.clear();
  machine_id.clear();
  encryption_key.clear();
  restore_id = 0;
  if (!db_) return false;
  try {
    SqlResultSet oldest = db_->Query(
        "SELECT MIN(restore_id) FROM restores WHERE end_time IS NULL ORDER BY request_time");
    // MIN over no unfinished rows still yields one row holding NULL, so both checks are needed to
    // see that there is nothing to take.
    if (!oldest.Next() || oldest.IsNull(0)) return false;
    restore_id = oldest.GetInt64(0);
  } catch (const wxSQLite3Exception& e) {
    LogError("Error retrieving restore information: %s", e.GetMessage().c_str());
    restore_id = 0;
    return false;
  }
  if (Take(restore_id, items, machine_id, encryption_key)) return true;
  restore_id = 0;
  return false;
}

bool RestoreQueue::Pending(std::vector<int64_t>& restore_ids) {
  restore_ids.clear();
  if (!db_) return false;
  try {
    SqlResultSet rows =
        db_->Query("SELECT restore_id FROM restores WHERE end_time IS NULL ORDER BY restore_id");
    while (rows.Next()) restore_ids.push_back(rows.GetInt64(0));
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Error retrieving restore information: %s", e.GetMessage().c_str());
    restore_ids.clear();
    return false;
  }
}

bool RestoreQueue::Take(int64_t restore_id, RestoreItemArray& items, std::string& machine_id,
                        std::string& encryption_key, bool continuing) {
  items.clear();
  machine_id.clear();
  encryption_key.clear();
  if (!db_) return false;
  try {
    bool resumed = false;
    {
      SqlStatement request = db_->Prepare(
          "SELECT machine_id, encryption_key, start_time IS NOT NULL FROM restores "
          "WHERE restore_id = ?");
      request.Bind(1, restore_id);
      SqlResultSet row = request.Query();
      if (!row.Next()) {
        LogError("Unable to retrieve machine id for restore %" PRId64, restore_id);
        return false;
      }
      machine_id = row.GetText(0);
      encryption_key = row.GetText(1);
      // A start time that is already set means an earlier run took this request and never reached
      // MarkDone. A continuing take is the engine's own pause, so its files are not marked
      // resumed.
      resumed = !continuing && row.GetInt64(2) != 0;
    }
    // When continuing, COALESCE keeps the first start time; a fresh take stamps the current time
    // over any earlier start.
    SqlStatement start = db_->Prepare(
        continuing ? "UPDATE restores SET start_time = COALESCE(start_time, ?) WHERE restore_id = ?"
                   : "UPDATE restores SET start_time = ? WHERE restore_id = ?");
    start.Bind(1, platform::CurrentClock().NowUnix());
    start.Bind(2, restore_id);
    start.Execute();

    // Column 0 is restore_time, so the requested columns start at 1. Rowid order is the order in
    // which the request listed its files.
    SqlStatement files = db_->Prepare(
        "SELECT restore_time, manifest_path, file_size, timestamp, ctime, attributes, "
        "target_path, overwrite FROM restore_files WHERE restore_id = ? ORDER BY rowid");
    files.Bind(1, restore_id);
    {
      SqlResultSet row = files.Query();
      while (row.Next()) {
        RestoreItem item = ReadRequestedFile(row, 1);
        if (!row.IsNull(0)) {
          item.SetRestored(row.GetInt64(0));
        } else if (resumed) {
          item.SetResumed();
        }
        items.push_back(std::move(item));
      }
    }
    files.Finalize();
    start.Finalize();
    // Commits so that other processes see the start stamp now, then reopens the queue's
    // transaction for the marks that follow.
    db_->Commit();
    db_->Begin();
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Error retrieving restore information: %s", e.GetMessage().c_str());
    try {
      // Undoes the start stamp if it was written.
      db_->Rollback();
    } catch (const wxSQLite3Exception&) {
      // The failure may have ended the transaction already.
    }
    try {
      // Begun again so that the destructor still finds a transaction to commit.
      db_->Begin();
    } catch (const wxSQLite3Exception&) {
      // Later work then commits on its own.
    }
    items.clear();
    machine_id.clear();
    encryption_key.clear();
    return false;
  }
}

bool RestoreQueue::MarkFileDone(int64_t restore_id, const RestoreItem& item) {
  if (!db_) return false;
  try {
    // One row only: a request may hold the same manifest path twice (two versions of one
    // file), and each restored item stands for one of them, in row order.
    // Kept: it runs for every file, and compiling it cost more than the update.
    SqlStatement& update = db_->PrepareKept(
        "UPDATE restore_files SET restore_time = ?, target_path = ? WHERE rowid = "
        "(SELECT rowid FROM restore_files WHERE restore_id = ? AND manifest_path = ? "
        "ORDER BY restore_time IS NOT NULL, rowid LIMIT 1)");
    // An item that is not restored writes NULL, which leaves the row open for a later run while
    // still recording its target path.
    if (item.IsRestored())
      update.Bind(1, item.GetRestoreTime());
    else
      update.BindNull(1);
    update.Bind(2, item.GetTargetPath());
    update.Bind(3, restore_id);
    update.Bind(4, item.GetManifestPath());
    int changed = update.Execute();
    if (changed == 1) return true;
    if (changed == 0)
      LogError("Error marking restore file complete didn't find restore file.");
    else
      LogError("Marking restore file complete marked multiple files as complete.");
    return false;
  } catch (const wxSQLite3Exception& e) {
    LogError("Error marking restore file complete: %s", e.GetMessage().c_str());
    return false;
  }
}

bool RestoreQueue::MarkDone(int64_t restore_id, int32_t result) {
  if (!db_) return false;
  try {
    // Setting end_time takes the request out of Next and Pending. Like every mark, it lands when
    // the queue's transaction commits.
    SqlStatement update =
        db_->Prepare("UPDATE restores SET end_time = ?, result = ? WHERE restore_id = ?");
    update.Bind(1, platform::CurrentClock().NowUnix());
    update.Bind(2, static_cast<int>(result));
    update.Bind(3, restore_id);
    int changed = update.Execute();
    if (changed == 1) return true;
    if (changed == 0)
      LogError("Error marking restore complete didn't find restore.");
    else
      LogError("Marking restore complete marked multiple restores as complete.");
    return false;
  } catch (const wxSQLite3Exception& e) {
    LogError("Error marking restore complete: %s", e.GetMessage().c_str());
    return false;
  }
}

}  // namespace zarn
