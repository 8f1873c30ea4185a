#include "support/history_seed.h"

#include <gtest/gtest.h>

#include "core/sql_database.h"
#include "core/state_database.h"

namespace zarn::testing {

std::vector<int64_t> SeedHistory(const std::vector<SeedRun>& runs) {
  std::vector<int64_t> ids;
  EXPECT_TRUE(OpenStateDatabase());
  SqlDatabase db;
  db.Open(StateDatabasePath());
  db.Begin();
  SqlStatement run = db.Prepare("INSERT INTO history(start_date,end_date,result,files,size) VALUES(?,?,?,?,?)");
  SqlStatement file = db.Prepare("INSERT OR IGNORE INTO history_files(filename) VALUES(?)");
  SqlStatement file_id = db.Prepare("SELECT file_id FROM history_files WHERE filename=?");
  SqlStatement detail = db.Prepare(
      "INSERT INTO history_details(backup_id,file_id,flags,patch_size,file_size,prepare_time,"
      "send_time,mtime) VALUES(?,?,?,?,?,?,?,?)");
  for (const SeedRun& r : runs) {
    run.Reset();
    run.Bind(1, r.start_s);
    run.Bind(2, r.end_s);
    run.Bind(3, r.result);
    run.Bind(4, r.files);
    run.Bind(5, r.size);
    run.Execute();
    const int64_t id = db.GetLastRowId();
    ids.push_back(id);
    for (const HistoryDetail& d : r.details) {
      file.Reset();
      file.Bind(1, d.path);
      file.Execute();
      file_id.Reset();
      file_id.Bind(1, d.path);
      SqlResultSet found = file_id.Query();
      found.Next();
      const int64_t fid = found.GetInt64(0);
      found.Finalize();
      detail.Reset();
      detail.Bind(1, id);
      detail.Bind(2, fid);
      detail.Bind(3, static_cast<int64_t>(d.flags));
      detail.Bind(4, d.patch_size);
      detail.Bind(5, d.file_size);
      detail.Bind(6, d.prepare_time);
      detail.Bind(7, d.send_time);
      detail.Bind(8, d.mtime);
      detail.Execute();
    }
  }
  db.Commit();
  return ids;
}

std::vector<int64_t> ReplaceHistory(const std::vector<SeedRun>& runs) {
  EXPECT_TRUE(OpenStateDatabase());
  SqlDatabase db;
  db.Open(StateDatabasePath());
  db.Begin();
  for (const char* table : {"history_details", "history_files", "history"}) {
    db.Execute(std::string("DELETE FROM ") + table);
  }
  db.Commit();
  return SeedHistory(runs);
}

}  // namespace zarn::testing
