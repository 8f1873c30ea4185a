/*
 * Takes a restore request from its first check to the point where a job may act on it.
 * AcceptRestoreRequest judges the requester's read rights first. It then writes a restores row and
 * one restore_files row per item in one StateDatabase transaction, and writes the RestoreLedger
 * record before that commit; any failure undoes both. CheckTakenRequest later finds that record by
 * the same restore id, compares it with the rows taken from the queue, and returns carry out,
 * refuse or wait. A refused request's record is dropped.
 */
#include "brivane/restore_intake.h"

#include <cinttypes>

#include "brivane/restore_ledger.h"
#include "brivane/restore_read_rights.h"
#include "core/data_keys.h"
#include "core/counted_log.h"
#include "core/restore_queue.h"
#include "core/result_codes.h"
#include "core/sql_database.h"
#include "core/state_database.h"
#include "platform/clock.h"

namespace zarn {

int32_t AcceptRestoreRequest(const RestoreRequest& request, uint32_t requester_uid,
                             int64_t* restore_id) {
  *restore_id = 0;
  // Judged as asked: a file the requester could not read then is never given to them.
  const int32_t judged = JudgeRestoreRequest(request, requester_uid);
  if (judged != RESULT_OK) return judged;
  RestoreLedger ledger;
  // The ledger is opened before the database, so a ledger that cannot be opened refuses the
  // request with nothing written.
  if (!ledger.ok()) return RESULT_RESTORE_REFUSED;
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    db.Begin();
  } catch (const wxSQLite3Exception& e) {
    LogCounted(LOG_ERROR, "state db", "Failed to open state db for restores: %s",
               e.GetMessage().c_str());
    return RESULT_RESTORE_REFUSED;
  }
  int64_t id = 0;
  bool recorded = false;
  try {
    SqlStatement head = db.Prepare(
        "INSERT INTO restores(request_time, machine_id, machine_alias, encryption_key, "
        "requester_uid) VALUES (?,?,?,?,?)");
    head.Bind(1, platform::CurrentClock().NowUnix());
    head.Bind(2, request.machine_id);
    head.Bind(3, request.machine_alias);
    head.Bind(4, request.encryption_key);
    head.Bind(5, static_cast<int64_t>(requester_uid));
    head.Execute();
    // The restores row's id keys the restore_files rows and the ledger record alike.
    id = db.GetLastRowId();
    SqlStatement file = db.Prepare(
        "INSERT INTO restore_files(restore_id, manifest_path, file_size, timestamp, ctime, "
        "attributes, target_path, overwrite) VALUES(?,?,?,?,?,?,?,?)");
    // Column 1 is bound once; BindRequestedFile fills the columns from 2 on for each item.
    file.Bind(1, id);
    for (const RestoreItem& item : request.items) {
      BindRequestedFile(file, 2, item);
      file.Execute();
      file.Reset();
    }
    head.Finalize();
    file.Finalize();
    // The record before the rows: rows seen without their record would be refused.
    recorded = ledger.Record(id, requester_uid, request);
    if (!recorded) {
      // Nothing was recorded, so there is nothing to forget; the rollback leaves no rows.
      db.Rollback();
      return RESULT_RESTORE_REFUSED;
    }
    db.Commit();
  } catch (const wxSQLite3Exception& e) {
    LogCounted(LOG_ERROR, "request rows", "Error requesting restore: %s", e.GetMessage().c_str());
    try {
      db.Rollback();
    } catch (const wxSQLite3Exception&) {
      // The failure may have ended the transaction already.
    }
    // A commit that throws after Record succeeded still reaches here, and the record is dropped so
    // the ledger keeps nothing for rows that were rolled back.
    if (recorded) ledger.Forget(id);
    return RESULT_RESTORE_REFUSED;
  }
  *restore_id = id;
  return RESULT_OK;
}

TakenRequestCheck CheckTakenRequest(int64_t restore_id, const RestoreItemArray& items,
                                    const std::string& machine_id,
                                    const std::string& encryption_key,
                                    std::optional<platform::UserIdentity>* requester) {
  // Cleared so that kRefuse, kWait and a root kCarryOut all leave nullopt.
  requester->reset();
  RestoreLedger ledger;
  std::optional<RecordedRestore> record;
  // A ledger that cannot be opened or read gives kWait, not a refusal. Find succeeding with an
  // empty record means no record, which is refused below.
  if (!ledger.ok() || !ledger.Find(restore_id, &record)) return TakenRequestCheck::kWait;
  const char* reason = nullptr;
  if (!record) {
    reason = "it did not come through the restore pipe";
  } else if (!RowsMatchRecord(*record, items, machine_id, encryption_key)) {
    reason = "its rows differ from what was asked";
  } else if (!encryption_key.empty() && !IsPlainKeyFileName(encryption_key)) {
    reason = "its key file name is not a plain name";
  } else if (record->requester_uid != 0) {
    *requester = platform::LookUpUserIdentity(record->requester_uid);
    if (!*requester) reason = "its user has no account";
  }
  if (reason == nullptr) return TakenRequestCheck::kCarryOut;
  // The reason also serves as the count key, so each kind of refusal is counted apart.
  LogCounted(LOG_ERROR, reason, "Refused restore request %" PRId64 ": %s", restore_id, reason);
  // A request refused for lacking a record has nothing to drop.
  if (record) ledger.Forget(restore_id);
  return TakenRequestCheck::kRefuse;
}

}  // namespace zarn
