/*
 * Keeps the ledger in two tables of the engine record file. The requests table holds one row per
 * restore id with the requester and the request's head fields. The request_files table holds one
 * row per item, keyed by id and position, so that the items' order survives. Record replaces and
 * inserts inside one immediate transaction, Forget deletes, Find reads back in position order, and
 * Requesters maps ids to uids. Each runs its work through file_.Run and turns a wxSQLite3Exception
 * into a logged false. RowsMatchRecord compares what Find gives with the rows a job took.
 */
#include "brivane/restore_ledger.h"

#include <cinttypes>
#include <utility>

#include "core/log.h"
#include "core/restore_queue.h"
#include "core/sql_database.h"

namespace zarn {
namespace {

// restore_id as INTEGER PRIMARY KEY allows at most one head row per id.
constexpr char kCreateRequests[] =
    "CREATE TABLE IF NOT EXISTS requests(\n"
    "  restore_id INTEGER PRIMARY KEY,\n"
    "  requester_uid INTEGER NOT NULL,\n"
    "  machine_id TEXT NOT NULL,\n"
    "  machine_alias TEXT NOT NULL,\n"
    "  encryption_key TEXT NOT NULL\n"
    ")";
// The composite key makes a second item at the same id and position fail; Find orders by position.
constexpr char kCreateRequestFiles[] =
    "CREATE TABLE IF NOT EXISTS request_files(\n"
    "  restore_id INTEGER NOT NULL,\n"
    "  position INTEGER NOT NULL,\n"
    "  manifest_path TEXT NOT NULL,\n"
    "  file_size INTEGER NOT NULL,\n"
    "  timestamp INTEGER NOT NULL,\n"
    "  ctime INTEGER NOT NULL,\n"
    "  attributes INTEGER NOT NULL,\n"
    "  target_path TEXT NOT NULL,\n"
    "  overwrite INTEGER NOT NULL,\n"
    "  PRIMARY KEY(restore_id, position)\n"
    ")";

// Handed to EngineRecordFile; IF NOT EXISTS lets it run on a file that already has the tables.
void CreateSchema(SqlDatabase& db) {
  db.Execute(kCreateRequests);
  db.Execute(kCreateRequestFiles);
}

// Clears both tables for the id; an id with nothing recorded deletes no rows.
void DeleteRecord(SqlDatabase& db, int64_t restore_id) {
  for (const char* sql : {"DELETE FROM requests WHERE restore_id = ?",
                          "DELETE FROM request_files WHERE restore_id = ?"}) {
    SqlStatement statement = db.Prepare(sql);
    statement.Bind(1, restore_id);
    statement.Execute();
  }
}

}  // namespace

RestoreLedger::RestoreLedger()
    : file_({"restores.dat", "Restore record", "restore record", CreateSchema}) {}

RestoreLedger::~RestoreLedger() = default;

bool RestoreLedger::Record(int64_t restore_id, uint32_t requester_uid,
                           const RestoreRequest& request) {
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      // An immediate transaction takes the write lock at once, so no other connection writes
      // between the delete and the inserts.
      file_.db().Begin(BEGIN_IMMEDIATE);
      // Without this delete, a leftover record of id 7 with 3 files would make the requests insert
      // fail on its key, or leave position 2 behind under a new 2-file request, and Find would
      // then return 3 items.
      DeleteRecord(file_.db(), restore_id);
      SqlStatement head = file_.db().Prepare(
          "INSERT INTO requests(restore_id, requester_uid, machine_id, machine_alias, "
          "encryption_key) VALUES(?,?,?,?,?)");
      head.Bind(1, restore_id);
      head.Bind(2, static_cast<int64_t>(requester_uid));
      head.Bind(3, request.machine_id);
      head.Bind(4, request.machine_alias);
      head.Bind(5, request.encryption_key);
      head.Execute();
      SqlStatement file = file_.db().Prepare(
          "INSERT INTO request_files(restore_id, position, manifest_path, file_size, timestamp, "
          "ctime, attributes, target_path, overwrite) VALUES(?,?,?,?,?,?,?,?,?)");
      file.Bind(1, restore_id);
      // Positions run 0 to n-1 in request order; three items get 0, 1 and 2.
      int64_t position = 0;
      for (const RestoreItem& item : request.items) {
        file.Bind(2, position++);
        BindRequestedFile(file, 3, item);
        file.Execute();
        file.Reset();
      }
      head.Finalize();
      file.Finalize();
      file_.db().Commit();
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to record restore request %" PRId64 ": %s", restore_id,
             e.GetMessage().c_str());
    // Ends whatever transaction the throw left open.
    file_.RollbackQuietly();
    return false;
  }
}

bool RestoreLedger::Find(int64_t restore_id, std::optional<RecordedRestore>* found) {
  found->reset();
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      // Cleared at the lambda's start as well, so *found is empty whenever it returns without a
      // head row.
      found->reset();
      RecordedRestore record;
      {
        SqlStatement head = file_.db().Prepare(
            "SELECT requester_uid, machine_id, machine_alias, encryption_key FROM requests "
            "WHERE restore_id = ?");
        head.Bind(1, restore_id);
        SqlResultSet row = head.Query();
        // No head row: Find still returns true with nullopt, which callers tell apart from a
        // failed read.
        if (!row.Next()) return;
        // Stored as INTEGER and narrowed back to the uint32_t that Record widened.
        record.requester_uid = static_cast<uint32_t>(row.GetInt64(0));
        record.request.machine_id = row.GetText(1);
        record.request.machine_alias = row.GetText(2);
        record.request.encryption_key = row.GetText(3);
      }
      SqlStatement files = file_.db().Prepare(
          "SELECT manifest_path, file_size, timestamp, ctime, attributes, target_path, "
          "overwrite FROM request_files WHERE restore_id = ? ORDER BY position");
      files.Bind(1, restore_id);
      SqlResultSet row = files.Query();
      while (row.Next()) record.request.items.push_back(ReadRequestedFile(row, 0));
      *found = std::move(record);
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to read the record of restore request %" PRId64 ": %s", restore_id,
             e.GetMessage().c_str());
    found->reset();
    return false;
  }
}

// Keyed by restore id; one entry per head row.
bool RestoreLedger::Requesters(std::map<int64_t, uint32_t>* requesters) {
  requesters->clear();
  if (!file_.ok()) return false;
  try {
    file_.Run([&] {
      requesters->clear();
      SqlResultSet row = file_.db().Query("SELECT restore_id, requester_uid FROM requests");
      while (row.Next()) (*requesters)[row.GetInt64(0)] = static_cast<uint32_t>(row.GetInt64(1));
    });
    return true;
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to read the restore record: %s", e.GetMessage().c_str());
    requesters->clear();
    return false;
  }
}

// Failure is only logged; the caller learns nothing of it.
void RestoreLedger::Forget(int64_t restore_id) {
  if (!file_.ok()) return;
  try {
    file_.Run([&] {
      file_.db().Begin(BEGIN_IMMEDIATE);
      DeleteRecord(file_.db(), restore_id);
      file_.db().Commit();
    });
  } catch (const wxSQLite3Exception& e) {
    LogError("Unable to drop the record of restore request %" PRId64 ": %s", restore_id,
             e.GetMessage().c_str());
    file_.RollbackQuietly();
  }
}

bool RowsMatchRecord(const RecordedRestore& record, const RestoreItemArray& items,
                     const std::string& machine_id, const std::string& encryption_key) {
  const RestoreRequest& asked = record.request;
  // The head check is machine id, key and item count only; machine_alias is not compared.
  if (asked.machine_id != machine_id || asked.encryption_key != encryption_key ||
      asked.items.size() != items.size()) {
    return false;
  }
  // Compared position by position, so the same files in another order do not match.
  for (size_t i = 0; i < items.size(); ++i) {
    const RestoreItem& a = asked.items[i];
    const RestoreItem& b = items[i];
    // A file whose row says it is restored may carry a different target path and still match; any
    // other file must keep the recorded one.
    if (a.GetManifestPath() != b.GetManifestPath() || a.GetFileSize() != b.GetFileSize() ||
        a.GetTimestamp() != b.GetTimestamp() || a.GetCreationTime() != b.GetCreationTime() ||
        a.GetAttributes() != b.GetAttributes() || a.GetOverwrite() != b.GetOverwrite() ||
        (!b.IsRestored() && a.GetTargetPath() != b.GetTargetPath())) {
      return false;
    }
  }
  return true;
}

}  // namespace zarn
