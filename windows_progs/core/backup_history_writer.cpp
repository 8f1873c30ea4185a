#include "core/backup_history_writer.h"

#include "core/log.h"
#include "core/sql_database.h"
#include "core/state_database.h"

namespace zarn {
namespace {

constexpr int kHistoryDays = 14;

// Unix seconds of a date, -1 for the invalid date-time and for dates before 1970.
int64_t HistorySeconds(const DateTime& when) {
  if (!when.IsValid() || when.GetUnixMs() < 0) return -1;
  return when.GetUnixMs() / 1000;
}

// Deletes the runs that started before the cut-off with their details, and the names no other
// detail uses. Only the purged runs' rows are looked at, through the indexes: sweeping every
// detail and every name for orphans made each run cost the whole history (two weeks of runs,
// thousands of them where backups run often). The names to look at wait in a temporary table,
// not in the engine's memory: members write this database, and its rows could be any number.
void PurgeOldRuns(SqlDatabase& db, SqlStatement& purge, int64_t cutoff) {
  constexpr char kOldRuns[] = "SELECT backup_id FROM history WHERE start_date<?";
  db.Execute("CREATE TEMP TABLE IF NOT EXISTS purged_names(file_id INTEGER PRIMARY KEY)");
  db.Execute("DELETE FROM temp.purged_names");
  SqlStatement names = db.Prepare(
      std::string("INSERT OR IGNORE INTO temp.purged_names SELECT file_id FROM history_details "
                  "WHERE backup_id IN (") + kOldRuns + ")");
  names.Bind(1, cutoff);
  names.Execute();
  SqlStatement details = db.Prepare(
      std::string("DELETE FROM history_details WHERE backup_id IN (") + kOldRuns + ")");
  details.Bind(1, cutoff);
  details.Execute();
  purge.Bind(1, cutoff);
  purge.Execute();
  db.Execute(
      "DELETE FROM history_files WHERE file_id IN (SELECT file_id FROM temp.purged_names) AND NOT "
      "EXISTS (SELECT * FROM history_details WHERE history_details.file_id=history_files.file_id)");
  db.Execute("DELETE FROM temp.purged_names");
}

}  // namespace

bool WriteBackupHistory(HistoryEntry& entry) {
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    db.Begin();
    SqlStatement purge = db.Prepare("DELETE FROM history WHERE start_date<?");
    SqlStatement insert_run = db.Prepare(
        "INSERT INTO history(start_date,end_date,result,files,size) VALUES(?,?,?,?,?)");
    SqlStatement insert_detail = db.Prepare(
        "INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,"
        "send_time,mtime) VALUES(?,?,?,?,?,?,?,?)");
    SqlStatement insert_file = db.Prepare("INSERT INTO history_files(filename) VALUES (?)");
    SqlStatement find_file = db.Prepare("SELECT file_id FROM history_files WHERE filename=?");

    PurgeOldRuns(db, purge, HistorySeconds(DateTime::Now().MinusDays(kHistoryDays)));

    insert_run.Bind(1, HistorySeconds(entry.start));
    insert_run.Bind(2, HistorySeconds(entry.end));
    insert_run.Bind(3, static_cast<int>(entry.result));
    insert_run.Bind(4, entry.files);
    insert_run.Bind(5, entry.size);
    insert_run.Execute();
    entry.backup_id = db.GetLastRowId();

    for (const auto& [path, detail] : entry.details) {
      find_file.Reset();
      find_file.BindNoCopy(1, path);
      int64_t file_id = 0;
      bool known = false;
      {
        SqlResultSet found = find_file.Query();
        if (found.Next()) {
          file_id = found.GetInt64(0);
          known = true;
        }
      }
      find_file.Reset();  // ends the read before the same names are written
      if (!known) {
        insert_file.BindNoCopy(1, path);
        insert_file.Execute();
        file_id = db.GetLastRowId();
      }
      insert_detail.Bind(1, entry.backup_id);
      insert_detail.Bind(2, file_id);
      insert_detail.Bind(3, static_cast<int>(detail.flags));
      insert_detail.Bind(4, detail.patch_size);
      insert_detail.Bind(5, detail.file_size);
      insert_detail.Bind(6, detail.prepare_time);
      insert_detail.Bind(7, detail.send_time);
      insert_detail.Bind(8, detail.mtime);
      insert_detail.Execute();
    }
    purge.Finalize();
    insert_run.Finalize();
    insert_detail.Finalize();
    insert_file.Finalize();
    find_file.Finalize();
    db.Commit();
    db.Close();
    return true;
  } catch (const wxSQLite3Exception& e) {
    try {
      db.Rollback();
    } catch (const wxSQLite3Exception&) {
      // No transaction was open (the open or the begin failed).
    }
    db.Close();
    LogError("Failed to save history (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
    return false;
  }
}

bool SetBackupHistoryResult(int64_t backup_id, int32_t result) {
  SqlDatabase db;
  try {
    OpenStateDatabaseConnection(db);
    SqlStatement update = db.Prepare("UPDATE history SET result=? WHERE backup_id=?");
    update.Bind(1, static_cast<int>(result));
    update.Bind(2, backup_id);
    update.Execute();
    update.Finalize();
    db.Close();
    return true;
  } catch (const wxSQLite3Exception& e) {
    db.Close();
    LogError("Failed to save history (%d: %s)", e.GetErrorCode(), e.GetMessage().c_str());
    return false;
  }
}

}  // namespace zarn
